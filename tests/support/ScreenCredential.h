#pragma once
// A recording's key screen that showed a credential, and the credential read from it, stored as the
// screen pipeline stores them: for tests of what may leave the machine.
#include <cstdint>
#include <string>

#include "Database/DatabaseManager.h"
#include "Database/MediaRecords.h"
#include "Intelligence/FrameSearch/Screens/KeyDetail.h"

namespace murmory::testing {

// A featured screen at 0:40 reading "<name>: <value>" and the credential key detail `name` of
// `value` read from it; false when the library refused either.
inline bool storeScreenCredential(db::DatabaseManager& library, std::int64_t recordingId, const std::string& name,
                                  const std::string& value) {
  db::SlideExtractionState state;
  state.kind = "document";
  db::ScreenCaptureRecord screen;
  screen.ordinal = 1;
  screen.firstTimeMs = 40'000;
  screen.imageFile = "screen-1.png";
  screen.ocrText = name + ": " + value;
  screen.featured = true;
  if (!library.replaceSlides(recordingId, state, {}, {screen})) return false;
  db::KeyDetailRecord detail;
  detail.ordinal = 1;
  detail.category = "credential";
  detail.name = name;
  detail.value = value;
  detail.kind = "credential";
  detail.source = "screen";
  detail.sourceId = library.screenCaptures(recordingId).at(0).id;
  detail.sourceOrdinal = screen.ordinal;
  detail.firstTimeMs = screen.firstTimeMs;
  detail.aiNamed = true;
  return library.replaceKeyDetails(recordingId, ai::KeyDetails::version, true, library.keyDetailSourceSignature(recordingId),
                                   {detail});
}

}  // namespace murmory::testing
