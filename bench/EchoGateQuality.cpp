// How well the echo gate keeps the user's words and removes the call's echo, on synthetic two-track
// calls run through the app's own extraction, gate and recognizer (pocketsphinx). Three flite voices,
// the user and two remote people, each with words of their own, every sentence at -20 dBFS RMS (or
// varied by +-6 dB). The system track is the remote people taking turns; the microphone is the user
// plus the echo of the system track (delayed by D, one reflection 25 ms later at -8 dB, band-limited
// to a laptop speaker's range, G dB under the system track) plus a noise floor at -66 dBFS; both
// written as the capture writes a recording. Every call is heard twice from the same movie: with the
// gate, and without it (the anchor, in brackets).
//
// Besides the last round's calls, families of the rooms and devices users have, each with the user
// silent and with double talk (independent) at -12, -18 and -24 dB of echo, delays 40, 120, 200 ms
// in turn: a hum (100 or 120 Hz, ten harmonics falling as 1/k) and a rumble (noise under 100 Hz) on
// the microphone at -40, -45 and -50 dBFS; rooms (Schroeder reverberation) of RT60 0.3 and 0.6 s at a
// direct-to-reverberant ratio of +5 to -5 dB in place of the reflection; clock drift of +-100 and
// +-300 ppm over 10-minute calls, words scored over the last 100 s; a delay that jumps mid-call; a
// small loudspeaker (soft clipping, a 300 Hz high-pass); other voices; faster speech (flite's
// duration stretched to 0.75); typing on the laptop's keyboard throughout (tests/support's clicks,
// peaks at -12 dBFS); music under the remote voices at -30 dBFS (struck chords over a bass); the
// microphone's gain riding +-6 dB over 9 s (an automatic gain control, on all it hears); the
// loudspeaker driven 18 dB into hard clipping; and a headset, no echo at all, the user's voice also
// one of the remote people's. With the user silent, each call is also heard without the echo (the
// same microphone, its typing and noise alone): the words the gate adds are those over that
// microphone's. MURMORY_ECHO_FAMILIES (comma-separated name prefixes) runs some of
// them, MURMORY_BENCH_THREADS sets how many calls run at once, MURMORY_ECHO_NO_CANCELLER runs the gate alone, MURMORY_ECHO_NO_ANCHOR leaves out the
// recognition without the gate; MURMORY_ECHO_DITHER_GATED and MURMORY_ECHO_DITHER_ANCHOR add -1, 0 or
// +1 to every sample of the gated or the ungated microphone before it is recognized, which shows how
// far a call's words move on their own. Every call also prints one "CALL|" line for comparing runs.
//
// Then the users those families leave out: a quiet user (sentences at -30 dBFS) and a whisper (the
// user's speech through a noise-excited channel vocoder of 16 bands: no pitch, a whisper's spectrum)
// at -30 and -50 dBFS, each in double talk at -12 dB of echo; a second person near the microphone
// (a fourth voice, on no track of the call, taking turns with the user at -26 dBFS, their words
// counted as the user's); a speakerphone at -3 dB of echo, the user silent and in double talk; with
// the user silent, a laptop fan (1/f noise and a 200-300 Hz blade tone) ramping from -60 to -40 dBFS
// over a minute and back in two-minute calls, and an automatic gain control moving within +-4 dB in
// steps and slopes every 2 to 5 s; and no echo at all (the call on the system track, the microphone
// hearing white noise at -60 dBFS, a rumble at -40 dBFS or the fan), the user silent and talking.
// Filter names: "quiet user", "whisper -30", "whisper -50", "second person", "speakerphone", "fan
// ramp", "gain riding +-4", "no echo noise", "no echo rumble", "no echo fan".
//
// Every family also prints one line of its calls pooled, processed beside unprocessed: the user's
// frames muted measured on the audio, whatever cleaned the microphone (a frame where the clean
// near-end track is within 30 dB of its loudest and above -70 dBFS, muted where the processed
// microphone is more than 10 dB under the unprocessed one; the gate's own count beside it; then
// those of them where it is also 10 dB under the user's own voice, since a frame the echo filled
// falls that far when the echo is cancelled out of it and the user's voice is left whole), the
// user's lost words and their rise, the remote words written as the user's, the "You" words a minute
// over the microphone without the echo (the user silent), the share of the whole microphone muted,
// and without echo the words the processing adds.
//
// Figures per call and per case (its calls pooled): the user's lost and inserted words (shares of the
// user's words), and the remote words duplicated as the user's: remote words found among the
// microphone's words that match none of the user's, within the remote sentence's time shifted by D.
// Frames: the user's frames muted (those under the echo in brackets), and echo-only frames (the echo
// audible, the user silent 150 ms around) kept. Targets: at most 1% of remote words duplicated, lost
// words within +0.05 of the same call without the gate. Deterministic (seeded); about five minutes on
// twelve cores, most of it the recognizer.
//   bench_EchoGateQuality --benchmark_filter=Words    the whole measurement
//   bench_EchoGateQuality --benchmark_filter=Frames   the frame figures alone, without recognition
//   bench_EchoGateQuality --benchmark_filter=Generated  the generated set (below)
//
// The generated set: calls drawn at random (a fixed seed) across the families above and their
// combinations, with parameters past them: echo delays to 600 ms, a second loudspeaker up to 400 ms
// after the first, the loudspeaker's volume stepped up and then down mid-call, gains, rooms, noises
// (pink noise among them), devices, voices and talk patterns, and calls without echo. Each call is
// heard untouched, through the gate alone and through the canceller then the gate, from the same
// movie in one run, and every target is printed at the median and the worst tenth of calls for the
// three; one "GEN|" line a call with its features tells each miss's cause. MURMORY_ECHO_GENERATED
// sets how many calls (200 by default; the first calls are the same whatever the count),
// MURMORY_ECHO_GENERATED_CALL runs one of them alone (from 0), MURMORY_ECHO_GENERATED_WITH only
// those whose features hold a text ("volume", "second speaker").
//
// Last measured on the generated set, 200 calls, 12 threads beside builds and suites, median /
// worst tenth: untouched, gate alone, canceller then gate before the likeness to the call (which
// tells an echo the canceller cannot follow from none and finds a second loudspeaker's path), then
// after it:
//   user silent, call's words as the user's   26.8% / 78.2%   0.0% / 3.1%    0.0% / 2.5%    0.0% / 0.8%
//   user silent, "You" words a minute         +120 / +140     +1.0 / +28.1   +1.0 / +30.0   +1.0 / +20.3
//   double talk, call's words as the user's   13.3% / 43.2%   0.8% / 3.2%    0.8% / 3.3%    0.8% / 2.7%
//   double talk, user's words lost            0.652 / 0.966   0.628 / 0.958  0.500 / 0.935  0.484 / 0.935
//   ... against the untouched microphone      1.00 / 1.00     0.97 / 1.06    0.87 / 1.01    0.85 / 1.00
//   double talk, user's frames muted          0.0% / 0.0%     6.1% / 48.9%   3.2% / 33.9%   2.8% / 28.3%
//   no echo, microphone muted                 0.0% / 0.0%     1.0% / 71.5%   0.0% / 0.0%    0.0% / 0.0%
//   no echo, words added                      +0 / +0         +0 / +0        +0 / +0        +0 / +0
//   calls losing more than untouched          0 of 88         31 of 88       11 of 88       9 of 88
// The worst tenth of the user-silent calls are mostly a loudspeaker's volume stepped mid-call (the
// gate alone +25 to +68 "You" words a minute there), then a path the gate measures past its 500 ms
// reach; one call with a drifting delay gives +144 a minute through the canceller against none
// through the gate alone, before and after. A second loudspeaker's calls fell from +36 to +178 a
// minute to +0 to +32.
//
// Then with the echo's gain followed through the call and the copy's residue of a lost path told
// from the user's talk (one run, 14 threads beside suites), untouched, gate alone, canceller then gate:
//   user silent, call's words as the user's   26.8% / 78.2%   0.0% / 2.0%    0.0% / 0.8%
//   user silent, "You" words a minute         +120 / +140     +1.0 / +28.1   +1.0 / +20.3
//   double talk, call's words as the user's   13.3% / 43.2%   0.8% / 3.3%    0.8% / 2.7%
//   double talk, user's words lost            0.652 / 0.966   0.628 / 0.958  0.511 / 0.935
//   ... against the untouched microphone      1.00 / 1.00     0.98 / 1.06    0.83 / 1.02
//   double talk, user's frames muted          0.0% / 0.0%     5.6% / 41.7%   2.6% / 25.7%
//   no echo, microphone muted                 0.0% / 0.0%     1.0% / 71.5%   0.0% / 0.0%
//   no echo, words added                      +0 / +0         +0 / +0        +0 / +0
//   calls losing more than untouched          0 of 88         30 of 88       12 of 88
// The set's loudspeaker turns are within 5 to 10 dB up and 5 to 15 down, mostly within the margin
// over the echo: where the echo's spread over the one gain is wide (a small loudspeaker, typing, a
// riding gain, a noise), every window of the ride reads 10 to 12 dB from its low tenth to its top
// tenth, over the 8 dB that tells a gain's ride from the user's talk, and the turned-up stretch is
// still not followed (+6/-15 dB under a small speaker, a riding gain and pink noise: 24 of 126 words).
//
// Then with the canceller's delay read to the sample from the tracks (one run, 14 threads beside
// other benches and suites, load about 70 on 32 cores), untouched, gate alone, canceller then gate:
//   user silent, call's words as the user's   26.8% / 78.2%   0.0% / 2.0%    0.0% / 0.8%
//   user silent, "You" words a minute         +120 / +140     +1.0 / +28.1   +1.0 / +11.6
//   double talk, call's words as the user's   13.3% / 43.2%   0.8% / 3.3%    0.8% / 1.7%
//   double talk, user's words lost            0.652 / 0.966   0.628 / 0.958  0.443 / 0.931
//   ... against the untouched microphone      1.00 / 1.00     0.98 / 1.06    0.75 / 1.00
//   double talk, user's frames muted          0.0% / 0.0%     5.6% / 41.7%   2.8% / 12.5%
//   no echo, microphone muted                 0.0% / 0.0%     1.0% / 71.5%   0.0% / 0.0%
//   no echo, words added                      +0 / +0         +0 / +0        +0 / +0
//   calls losing more than untouched          0 of 88         30 of 88       9 of 88
// The set's drifting calls held the gate's one delay throughout (a drift of 1 to 2 frames over a
// minute), which the filter did not follow: they filled the worst tenth of the frames muted and of
// the calls losing more than untouched (the canceller removing next to nothing, its likeness to the
// call read at 0.01 to 0.02 as none), and one user-silent call gave +144 "You" words a minute (none
// now). What is left at the worst tenth: "You" words from a loudspeaker turned up mid-call over a
// nonlinear loudspeaker (small, overdriven) or a second one, which the gate's ride does not follow
// and the filter does not take out (+21 to +80 a minute in 8 calls), and a second loudspeaker over
// a drift (+33); frames muted of a whisper at -45 to -48 dBFS (23 to 75% in 7 calls), whose talk
// left in the copy stands under the -45 dBFS taken for talk (at -55 dBFS the residue of a
// distorting loudspeaker or a riding gain passed for talk too); the calls losing more than
// untouched lose 1 to 4 words of 64 to 99 but one (+10 of 94: a drift with a small loudspeaker
// under white noise).
//
// The set's 31 calls with the loudspeaker's volume stepped (MURMORY_ECHO_GENERATED_WITH=volume, 12
// threads beside suites, load 60 to 100), canceller then gate: user silent, +28.1 / +38.7 "You"
// words a minute and 1.3% / 6.7% of the call's words as the user's; double talk 1.4% / 6.7%, lost
// 0.345 / 0.953 (0.72 / 0.97 of untouched), 1.6% / 23.4% of the user's frames muted. Holding the
// echo's ride across up to two windows it could not read (a plain loudspeaker turned up 8 dB kept
// 13% of its echo alone through such a hole) changed 6 of the 31 calls: none of the user-silent
// figures, and the double-talk calls lost 2, 10 and 4 words more through the canceller (one 5
// fewer), the ride held over the user's talk muting their quieter syllables; not kept.
//
// Then with the gate's delay searched to 0.7 s and the canceller's residue somewhat like the filter's
// estimate of the echo (from 0.2) no part of the user's talk (one run beside two other runs of the
// set and other helpers' builds, load 15 to 55 on 32 cores, 6 threads), untouched, gate alone,
// canceller then gate:
//   user silent, call's words as the user's   26.8% / 78.2%   0.0% / 2.0%    0.0% / 1.2%
//   user silent, "You" words a minute         +120 / +140     +1.0 / +28.1   +0.0 / +11.6
//   double talk, call's words as the user's   13.3% / 43.2%   0.8% / 3.2%    0.8% / 1.7%
//   double talk, user's words lost            0.652 / 0.966   0.628 / 0.958  0.443 / 0.917
//   ... against the untouched microphone      1.00 / 1.00     0.98 / 1.07    0.72 / 1.00
//   double talk, user's frames muted          0.0% / 0.0%     5.6% / 57.4%   3.1% / 12.9%
//   no echo, microphone muted                 0.0% / 0.0%     1.8% / 71.5%   0.0% / 0.0%
//   no echo, words added                      +0 / +0         +0 / +0        +0 / +0
//   calls losing more than untouched          0 of 88         27 of 88       7 of 88
// The volume family's user-silent calls through the canceller, +28.1 / +38.7 a minute before, read
// +28.1 / +48.4: its second worst (594 ms, a second loudspeaker at 650 ms, +7/-11 dB) heard 50 words
// where it heard 40 at the wrong lag; the residue rule alone (delay searched to 0.5 s) left the family at
// +28.1 / +38.7. A window's removal read at its median (not its best tenth) instead read the user's
// talk under the echo as echo left uncancelled: "You" +1.0 / +15.5, double talk 0.8% / 4.0% of the
// call's words as the user's, lost 0.97 / 1.05 of untouched, 5.2% / 40.1% of the user's frames
// muted, 22 of 88 calls losing more than untouched; not kept.

// Last measured, 62-s calls, delays 40, 120 and 200 ms pooled; duplicated / lost, gate (anchor):
//   case (30% double talk where both)      equal levels                      levels +-6 dB
//   remote alone, echo -12 dB              0.0% (79.7%) / -                  0.0% (79.1%) / -
//   remote alone, echo -24 dB              0.0% (72.1%) / -                  0.0% (58.3%) / -
//   independent, echo -12 dB               0.3% (36.2%) / 0.294 (0.331)      0.0% (39.6%) / 0.268 (0.350)
//   independent, echo -24 dB               0.3% (15.6%) / 0.140 (0.164)      0.0% (20.9%) / 0.139 (0.201)
//   user 0.2-0.8 s late, echo -12 dB       0.3% (54.4%) / 0.323 (0.385)      0.6% (46.5%) / 0.423 (0.446)
//   user 0.2-0.8 s late, echo -24 dB       0.0% (26.9%) / 0.123 (0.272)      0.0% (24.7%) / 0.112 (0.140)
//   no echo (floor), both schedules        0.0% (0.0%), the gate mutes nothing
//   user alone                             no analysis (the call is silent), 0.081 and 0.036 lost either way
// Single calls: at most 0.8% duplicated (1 word in about 120), lost words at most +0.031 over the
// anchor (independent, -24 dB, equal levels, 200 ms); words the recognizer heard in the remote-alone
// calls: 0 to 1 per call (119 to 132 without the gate). At most 4.6% of the user's frames muted (5.9%
// under the echo), no echo-only frame kept. A call's words move by one or two with a few frames'
// difference in muting (the recognizer is that sensitive): a margin of 1 or 2 dB instead of 1.5 for
// the echo's wander beside the user's words left a call at 1.6% duplicated or +0.06 lost.
//
// Last measured on the families, one call a cell; remote words duplicated, this gate (the gate before
// the speech-band levels, in brackets); worst call of the family:
//   user silent: 0.0% in every call of every family (hum -40 dBFS: up to 47.2%, rumble -40: 19.8%,
//     small loudspeaker: 18.2%, drift -300 ppm: 2.0%) but 0.8% in a delay-jump call; the small
//     loudspeaker's -12 dB call held 2.2% (3 words) until the margin followed the echo's spread;
//   double talk, -24 dB: at most 0.8% (2.4%); -12 dB: at most 1.7% (at most 1.7%) but a room of
//     RT60 0.6 s at DRR 0 dB, 2.5%, a delay jump, 2.4%, and drift +300 ppm, 2.1% (3, 3 and 4 words);
//   lost words over the anchor: at most +0.042 (a short room at DRR -5 dB). Before the recognizer
//     first heard each track's opening second to learn its floor, the gated microphone (which
//     starts in the call's muted echo or its hum) lost more: other voices +0.075, a short room
//     +0.076, the rumble at -40 dBFS +0.056; over all 162 calls the gate loses 1,484 of the user's
//     8,444 words (1,684 before), the anchor 2,158 (2,121). -1, 0 or +1 added to every sample of the
//     gated microphone alone moved a call's lost words by -0.061 to +0.105
//     (MURMORY_ECHO_DITHER_GATED; the ungated one's by -0.049 to +0.067): a single call's rise is
//     the recognizer's as much as the gate's;
//   user's frames muted: at most 5.0% (other voices at -12 dB). The last round's calls at most 0.9%
//   duplicated, +0.024 lost (+0.058 before) and 4.1% of the user's frames muted. Words heard in
//   the 72 calls where the user is silent: 34 (42 before the warm-up; the hums' 11 became 2). The
//   gate takes about 0.2 s per call hour.
//
// Last measured with the gate that judges the user by sustained sound, reads the floor where the
// echo does not explain the microphone, predicts the echo by a curve that rides with the gain and
// needs the microphone to follow the call (one run, 6 threads, 1907 s); user silent, worst call
// duplicated (anchor), "You" words a minute added over the microphone without the echo, then the
// gate before these changes on the new families:
//   typing               0.0% (72.7%), -8.7/min   (before: 0.8%, +17.4/min)
//   music -30 dBFS       0.0% (12.9%), +1.0/min   (before: 0.0%, +1.0/min: this music leaves the
//                                                   call silent enough; the levels test shows it)
//   gain riding +-6 dB   0.8% (78.2%), +5.8/min   (before: 17.9%, +50.3/min); double talk -12 dB
//                        3.3% (2.5% before), the worst family left
//   clipping 18 dB       0.0% (29.1%), +0.0/min   (before: 0.0%, +0.0/min)
//   headset, no echo     nothing duplicated, the user's frames all kept, lost rise +0.000
// Every other family: at most 0.8% duplicated with the user silent (a delay jump), "You" words
// added at most +1.9/min but the rooms (+2.9 to +4.8/min at RT60 0.6 s or DRR -5 dB); double talk
// at -12 dB at most 2.1% (drift +300 ppm), -18 and -24 dB at most 1.7%; lost words at most +0.063
// over the anchor (a short room at DRR -5 dB, -12 dB); the user's frames at most 4.9% muted. The
// last round's calls without echo mute at most 0.4% (22.5% in one before), but one of them lost
// +0.052 of the user's words. The gate takes 0.24 s per call hour.
//
// Last measured on the users the families left out, with this gate (one run, 6 threads, 522 s, the
// room of RT60 0.6 s at DRR -5 dB beside them); pooled per family, processed (unprocessed microphone):
//   family                       user frames muted      user's words lost, rise   duplicated     "You" words a minute
//                                audio (gate's count)                                            (user silent)
//   quiet user -30 dBFS          20.5% (18.5%)          0.626 (0.612) +0.015      0.5% (47.2%)   -
//   whisper -30 dBFS             14.4% (12.4%)          0.884 (0.906) -0.021      1.6% (46.4%)   -
//   whisper -50 dBFS             76.2% (67.5%)          0.961 (0.976) -0.016      1.1% (73.9%)   -
//   second person -26 dBFS        3.3% (4.4%)           0.484 (0.534) -0.051      0.3% (40.9%)   -
//   speakerphone, echo -3 dB     13.4% (15.2%)          0.672 (0.672) +0.000      0.3% (62.9%)   +0.3 (+121.3)
//   fan ramp, user silent        -                      -                         0.0% (24.2%)   +0.5 (+102.0)
//   gain riding +-4 dB, silent   -                      -                         0.0% (71.5%)   +0.0 (+124.8)
//   room RT60 0.6 s DRR -5 dB     0.1% (0.3%)           0.179 (0.255) -0.076      0.3% (3.2%)    +1.9 (+94.2)
// Worst calls: the user's frames muted 27.8% (quiet user), 81.0% (whisper -50), 16.3% (whisper -30),
// 16.0% (speakerphone), 4.9% (second person); at most 2.3% duplicated (whisper -30, 3 words); at most
// 5 words heard in a user-silent minute (room, -18 dB). The recognizer loses 0.693 of this whisper's
// words with no echo at all (0.105 of the same voice at -30 dBFS), so the whisper's word figures sit
// at its floor and its frames muted are the figure; the quiet user and the speakerphone lose over
// 0.6 even unprocessed. Without echo the gate mutes 72-79% of a microphone of white noise at -60
// dBFS with the user silent (40-44% with the user talking), 40-41% (29-35%) of a rumble at -40 dBFS
// and 78-81% (44%) of the fan, but at most 0.1% of the user's frames; words added over the
// unprocessed microphone: -4 (noise), +12 (rumble: 16 heard in its user-silent calls, none
// unprocessed), +3 (fan); the user's lost words fall by 0.008 to 0.018.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Intelligence/Transcription/AppleSpeechTranscriber.h"
#include "Intelligence/Transcription/AudioTrackExtractor.h"
#include "support/FliteSpeech.h"
#include "support/TempFolder.h"
#include "support/TypingSound.h"

namespace {

namespace fs = std::filesystem;
using murmory::ai::AppleSpeechTranscriber;
using murmory::ai::AudioTrackExtractor;

constexpr int rate = 48000;
constexpr int frameSamples = rate / 100;
constexpr double callSeconds = 62;
constexpr double sentenceDB = -20, noiseDB = -66, reflectionDB = -8, reflectionSeconds = 0.025;
// The capture leaves the encoder's priming out of the movie, so decoded samples sit at their own time.
constexpr std::size_t primingSamples = 1024;
// How far a recognized word's middle may lie outside its sentence.
constexpr double wordSlack = 0.3;

double dbToGain(double db) { return std::pow(10.0, db / 20); }

// --- Speakers and their sentences -------------------------------------------------------------

// `nearby` is a second person beside the user, heard by the microphone alone: their words are kept
// like the user's.
enum Speaker { user = 0, remoteA = 1, remoteB = 2, nearby = 3 };
bool nearEnd(Speaker who) { return who == user || who == nearby; }

// The user's words are none of the remote people's, so a word on the microphone says who spoke it.
const char* const userSentences[] = {
    "Please send the budget report to the finance department.",
    "I will review the contract and call the lawyer tomorrow.",
    "The quarterly invoice is due for the marketing department.",
    "I think the schedule is too tight for the holiday.",
    "Please print the agenda for the board meeting.",
    "The spreadsheet is missing the numbers for September.",
    "I will update the proposal and share the draft tonight.",
    "The printer is broken again on the second floor.",
    "Please book the conference room for Thursday morning.",
    "I will sign the documents and return the folder.",
    "The budget is approved for the training program.",
    "Please remind the manager to check the expense report.",
    "I need the final numbers before the meeting on Monday.",
    "The interview is scheduled for Tuesday afternoon.",
    "Please forward the email to the whole department.",
    "I will talk to the director about the new hire.",
    "The office is closed for the holiday on Friday.",
    "Please order more coffee for the kitchen.",
    "The presentation is ready for the client.",
    "I will call the bank about the loan.",
};
const char* const remoteSentences[] = {
    "We shipped a thousand units last week.",
    "Our customers in Canada want faster delivery.",
    "They expect a price increase next month.",
    "My team finished testing by Wednesday.",
    "Sales were strong in Europe this year.",
    "We want extra engineers at our lab.",
    "Our factory in Mexico doubled its output.",
    "They opened a big store in Chicago.",
    "We lost two big accounts last quarter.",
    "My colleagues visited Japan in April.",
    "Our website crashed during a sale.",
    "They hired seven nurses at that hospital.",
    "We signed with a supplier from Brazil.",
    "Revenue grew by twelve percent.",
    "Our trucks arrive at noon every day.",
    "They want lower prices with large orders.",
    "We found a bug in that software.",
    "My boss allowed overtime this weekend.",
    "Our competitors cut prices twice.",
    "They moved headquarters across town.",
    "We sold out within an hour.",
    "Shipping costs went up sharply.",
    "Our engineers fixed that problem yesterday.",
    "They asked us how warranty works.",
};
// flite voices the recognizer hears well.
const char* const voices[3] = {"kal16", "slt", "rms"};

struct Sentence {
  std::vector<std::string> words;
  std::vector<float> samples;  // 48 kHz, trimmed, at -20 dBFS RMS
  double seconds() const { return static_cast<double>(samples.size()) / rate; }
};

double rmsOf(const std::vector<float>& v) {
  double power = 0;
  for (float s : v) power += static_cast<double>(s) * s;
  return std::sqrt(power / static_cast<double>(std::max<std::size_t>(1, v.size())));
}

std::vector<float> trimmedAtLevel(std::vector<float> samples) {
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::abs(s));
  const auto loud = [&](float s) { return std::abs(s) > peak * 0.01f; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  std::vector<float> out(first, last);
  const auto gain = static_cast<float>(dbToGain(sentenceDB) / std::max(rmsOf(out), 1e-9));
  for (float& s : out) s *= gain;
  return out;
}

using Pools = std::array<std::vector<Sentence>, 4>;

// The speakers' voices: the usual three, or three others, and how fast they speak; the user's voice
// whispered; a fourth voice (the second person beside the user), none by default.
struct Voices {
  std::array<const char*, 3> names{voices[0], voices[1], voices[2]};
  double stretch = 1.0;
  bool whisper = false;
  std::string nearby;
  bool operator<(const Voices& o) const {
    return std::tie(names, stretch, whisper, nearby) < std::tie(o.names, o.stretch, o.whisper, o.nearby);
  }
};

// Second-order sections of the audio EQ cookbook.
struct Biquad {
  double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  static Biquad of(bool highPass, double frequency) {
    const double w = 2 * M_PI * frequency / rate, alpha = std::sin(w) / (2 * M_SQRT1_2), c = std::cos(w);
    const double a0 = 1 + alpha;
    const double b = highPass ? (1 + c) / 2 : (1 - c) / 2;
    return {b / a0, (highPass ? -2 * b : 2 * b) / a0, b / a0, -2 * c / a0, (1 - alpha) / a0};
  }
  // Unit gain at the centre.
  static Biquad bandPass(double frequency, double q) {
    const double w = 2 * M_PI * frequency / rate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
    const double a0 = 1 + alpha;
    return {alpha / a0, 0, -alpha / a0, -2 * c / a0, (1 - alpha) / a0};
  }
  float operator()(float x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    return static_cast<float>(y);
  }
};

// A whisper of the same words: a noise-excited channel vocoder. The voice's envelope in each of 16
// bands (200 Hz to 7 kHz, a third of an octave apart) rides white noise through the same band, so the
// words keep their spectrum over time but lose their pitch and voicing.
std::vector<float> whispered(const std::vector<float>& voice, unsigned seed) {
  constexpr int bands = 16;
  constexpr double lowest = 200, highest = 7000;
  const double ratio = std::pow(highest / lowest, 1.0 / bands);
  const double q = 1 / (std::sqrt(ratio) - 1 / std::sqrt(ratio));
  const double follow = std::exp(-1.0 / (0.008 * rate));  // the envelope's 8-ms time constant
  std::mt19937 random(seed);
  std::normal_distribution<float> white(0.0f, 1.0f);
  std::vector<float> noise(voice.size()), out(voice.size(), 0), carrier(voice.size());
  for (auto& s : noise) s = white(random);
  for (int b = 0; b < bands; ++b) {
    const double centre = lowest * std::pow(ratio, b + 0.5);
    auto n1 = Biquad::bandPass(centre, q), n2 = Biquad::bandPass(centre, q);
    for (std::size_t i = 0; i < noise.size(); ++i) carrier[i] = n2(n1(noise[i]));
    const auto unit = static_cast<float>(1 / std::max(rmsOf(carrier), 1e-12));
    auto v1 = Biquad::bandPass(centre, q), v2 = Biquad::bandPass(centre, q);
    double power = 0;
    for (std::size_t i = 0; i < voice.size(); ++i) {
      const double x = v2(v1(voice[i]));
      power = follow * power + (1 - follow) * x * x;
      out[i] += static_cast<float>(std::sqrt(power)) * unit * carrier[i];
    }
  }
  return out;
}

const Pools& pools(const Voices& v = {}) {
  static std::mutex mutex;
  static std::map<Voices, Pools> made;
  std::lock_guard lock(mutex);
  if (const auto found = made.find(v); found != made.end()) return found->second;
  murmory::testing::TempFolder folder;
  Pools p;
  std::set<std::string> userWords;
  for (const char* text : userSentences)
    for (const auto& w : murmory::testing::recognizerWords(text)) userWords.insert(w);
  for (const char* text : remoteSentences)
    for (const auto& w : murmory::testing::recognizerWords(text))
      if (userWords.count(w)) throw std::logic_error("a remote sentence uses the user's word " + w);
  for (int who = 0; who < 4; ++who) {
    if (who == nearby && v.nearby.empty()) continue;
    const std::string voice = who == nearby ? v.nearby : v.names[static_cast<std::size_t>(who)];
    const auto speak = [&](const char* text) {
      auto& pool = p[static_cast<std::size_t>(who)];
      auto samples = murmory::testing::fliteSpeech(text, rate, folder.path(), voice, v.stretch);
      if (who == user && v.whisper) samples = whispered(samples, static_cast<unsigned>(pool.size()) + 101);
      pool.push_back({murmory::testing::recognizerWords(text), trimmedAtLevel(std::move(samples))});
    };
    // The second person speaks the user's sentences: their words are none of the remote people's.
    if (nearEnd(static_cast<Speaker>(who))) std::for_each(std::begin(userSentences), std::end(userSentences), speak);
    else std::for_each(std::begin(remoteSentences), std::end(remoteSentences), speak);
  }
  return made.emplace(v, std::move(p)).first->second;
}

// --- Calls -------------------------------------------------------------------------------------

enum class Schedule { remoteAlone, userAlone, independent, lateStart };

const char* nameOf(Schedule s) {
  switch (s) {
    case Schedule::remoteAlone: return "remote alone";
    case Schedule::userAlone: return "user alone";
    case Schedule::independent: return "double talk, independent";
    case Schedule::lateStart: return "double talk, user 0.2-0.8 s late";
  }
  return "";
}

enum class Noise { none, hum100, hum120, rumble, white, fan, pink };

struct CallSpec {
  Schedule schedule;
  std::optional<double> echoDB;  // none: a microphone that hears no echo
  double delay;                  // seconds, at the call's start
  bool varied;                   // sentence levels +-6 dB
  unsigned seed;
  std::string family = "last round";
  Noise noise = Noise::none;
  double noiseDB = -90;            // dBFS RMS of the noise added to the microphone
  std::optional<std::pair<double, double>> room = {};  // RT60 (s) and direct-to-reverberant ratio (dB)
  double driftPPM = 0;             // the echo's delay grows by this share of the elapsed time
  std::optional<std::pair<double, double>> jump = {};  // at this time (s) the delay becomes this (s)
  bool smallSpeaker = false;       // soft clipping and a 300 Hz high-pass
  double overdriveDB = 0;          // the loudspeaker driven this far into hard clipping
  bool typing = false;             // the user types on the laptop's keyboard throughout
  std::optional<double> musicDB = {};  // music under the remote voices, dBFS RMS
  double gainSwingDB = 0;          // the microphone's gain rides up and down by this (an AGC)
  double gainRideDB = 0;           // ... or within this, in steps and slopes at random times
  double userDB = sentenceDB;      // the user's sentences, dBFS RMS
  double nearbyDB = -26;           // the second person's (Voices::nearby), dBFS RMS
  // A second loudspeaker (a monitor's beside the laptop's): its delay (s) and its level against the
  // first path's (dB).
  std::optional<std::pair<double, double>> secondSpeaker = {};
  // The loudspeaker's volume turned to this many dB (from 0) at these times (s): the echo alone moves.
  std::vector<std::pair<double, double>> volumeSteps = {};
  Voices voices = {};
  double seconds = callSeconds;
  double scoredFrom = 0;           // words are scored from here on (a long call's last stretch)
  double delayAt(double t) const {
    if (jump && t >= jump->first) return jump->second;
    return delay + driftPPM * 1e-6 * t;
  }
  std::string caseName() const {
    return fmt::format("{}: {}, {}, {}", family, nameOf(schedule), echoDB ? fmt::format("echo {:.0f} dB", *echoDB) : "no echo",
                       varied ? "levels +-6 dB" : "equal levels");
  }
};

struct Placed {
  Speaker who;
  const Sentence* sentence;
  double start;
  double gainDB;
  double end() const { return start + sentence->seconds(); }
};

std::vector<Placed> placements(const CallSpec& spec) {
  std::mt19937 random(spec.seed);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  const auto level = [&] { return spec.varied ? uniform(-6, 6) : 0.0; };
  const auto pick = [&](Speaker who) -> const Sentence& {
    const auto& pool = pools(spec.voices)[static_cast<std::size_t>(who)];
    return pool[random() % pool.size()];
  };
  const double last = spec.seconds - 0.5;
  std::vector<Placed> remote, mine;
  if (spec.schedule != Schedule::userAlone) {
    Speaker who = remoteA;
    for (double t = 0.5;;) {
      const auto& s = pick(who);
      if (t + s.seconds() > last) break;
      remote.push_back({who, &s, t, level()});
      t += s.seconds() + uniform(0.3, 1.2);
      if (uniform(0, 1) < 0.5) who = who == remoteA ? remoteB : remoteA;
    }
  }
  const auto levelOf = [&](Speaker who) { return (who == nearby ? spec.nearbyDB : spec.userDB) - sentenceDB + level(); };
  if (spec.schedule == Schedule::independent || spec.schedule == Schedule::userAlone) {
    const bool alone = spec.schedule == Schedule::userAlone;
    // With a second person beside the user, the two take turns.
    Speaker who = user;
    for (double t = uniform(0.5, 3.0);;) {
      const auto& s = pick(who);
      if (t + s.seconds() > last) break;
      mine.push_back({who, &s, t, levelOf(who)});
      t += s.seconds() + (alone ? uniform(0.5, 1.5) : uniform(1.5, 5.5));
      if (!spec.voices.nearby.empty()) who = who == user ? nearby : user;
    }
  }
  if (spec.schedule == Schedule::lateStart) {
    double free = 0;
    for (const auto& r : remote) {
      if (uniform(0, 1) > 0.55) continue;
      const double t = r.start + uniform(0.2, 0.8);
      const auto& s = pick(user);
      if (t < free || t + s.seconds() > last) continue;
      mine.push_back({user, &s, t, levelOf(user)});
      free = t + s.seconds() + 0.3;
    }
  }
  remote.insert(remote.end(), mine.begin(), mine.end());
  return remote;
}

struct Call {
  CallSpec spec;
  std::vector<Placed> placed;
  std::vector<float> user, echo, system;  // 48 kHz mono
  double doubleTalkShare = 0;             // of the call, both sides speaking
};

// Music under the remote voices: notes of 0.25 to 0.6 s, each a chord of three tones of four
// harmonics from a pentatonic scale, struck and fading, over a bass note a bar long, at `db` dBFS RMS.
std::vector<float> musicOf(double db, std::size_t samples, unsigned seed) {
  std::mt19937 random(seed);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  constexpr std::array<int, 10> scale{0, 2, 4, 7, 9, 12, 14, 16, 19, 21};
  std::vector<float> out(samples, 0);
  const auto note = [&](std::size_t from, std::size_t length, double hz, double amplitude, double fade) {
    for (std::size_t i = 0; i < length && from + i < samples; ++i) {
      const double t = static_cast<double>(i) / rate;
      const double envelope = std::min(1.0, t / 0.01) * std::exp(-t / fade);
      double v = 0;
      for (int k = 1; k <= 4; ++k) v += std::sin(2 * M_PI * hz * k * t) / k;
      out[from + i] += static_cast<float>(amplitude * envelope * v);
    }
  };
  for (std::size_t at = 0; at < samples;) {
    const auto bar = static_cast<std::size_t>(uniform(1.6, 2.4) * rate);
    note(at, bar, 65.4 * std::pow(2.0, scale[random() % 5] / 12.0), 0.8, 1.2);
    for (std::size_t n = at; n < at + bar && n < samples;) {
      const auto length = static_cast<std::size_t>(uniform(0.25, 0.6) * rate);
      for (int voice = 0; voice < 3; ++voice) note(n, length, 261.6 * std::pow(2.0, scale[random() % scale.size()] / 12.0), 0.4, 0.35);
      n += length;
    }
    at += bar;
  }
  const auto scale_ = static_cast<float>(dbToGain(db) / std::max(rmsOf(out), 1e-12));
  for (auto& s : out) s *= scale_;
  return out;
}

// An automatic gain control riding the microphone's gain up and down by `swingDB` over 9 s (at most
// 4 dB a second for 6 dB, about as fast as such controls move).
double microphoneGainDB(double swingDB, double t, unsigned seed) {
  if (swingDB == 0) return 0;
  return swingDB * std::sin(2 * M_PI * t / 9 + 0.37 * seed);
}

// An automatic gain control that moves every 2 to 5 s (random) to a new gain within +-`rideDB`,
// in a 10-ms step or a 0.5-1.5 s slope (at random): the gain's corners, in seconds and dB.
std::vector<std::pair<double, double>> gainRide(double rideDB, double seconds, unsigned seed) {
  std::vector<std::pair<double, double>> corners{{0.0, 0.0}};
  if (rideDB == 0) return corners;
  std::mt19937 random(seed);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  for (double t = uniform(2, 5); t < seconds; t += uniform(2, 5)) {
    const double from = corners.back().second, to = uniform(-rideDB, rideDB);
    corners.emplace_back(t, from);
    t += uniform(0, 1) < 0.5 ? 0.01 : uniform(0.5, 1.5);
    corners.emplace_back(t, to);
  }
  return corners;
}

double gainAt(const std::vector<std::pair<double, double>>& corners, double t) {
  const auto after = std::upper_bound(corners.begin(), corners.end(), t, [](double x, const auto& c) { return x < c.first; });
  if (after == corners.end()) return corners.back().second;
  const auto& [t1, g1] = *after;
  const auto& [t0, g0] = *std::prev(after);
  return g0 + (g1 - g0) * (t - t0) / (t1 - t0);
}

// A room's reverberation: Schroeder's four combs, their feedback set for the RT60, and two allpasses.
std::vector<float> reverberated(const std::vector<float>& x, double rt60) {
  std::vector<float> wet(x.size(), 0);
  for (const double ms : {29.7, 37.1, 41.1, 43.7}) {
    const auto d = static_cast<std::size_t>(ms * rate / 1000);
    const auto g = static_cast<float>(std::pow(10.0, -3 * ms / 1000 / rt60));
    std::vector<float> y(x.size(), 0);
    for (std::size_t i = d; i < x.size(); ++i) y[i] = x[i - d] + g * y[i - d];
    for (std::size_t i = 0; i < x.size(); ++i) wet[i] += y[i] / 4;
  }
  for (const double ms : {5.0, 1.7}) {
    const auto d = static_cast<std::size_t>(ms * rate / 1000);
    std::vector<float> y(wet.size(), 0);
    for (std::size_t i = 0; i < wet.size(); ++i)
      y[i] = -0.7f * wet[i] + (i >= d ? wet[i - d] + 0.7f * y[i - d] : 0.0f);
    wet = std::move(y);
  }
  return wet;
}

// The played call at its delay, which drifts or jumps: linear interpolation between samples.
std::vector<float> delayed(const std::vector<float>& played, const CallSpec& spec) {
  std::vector<float> out(played.size(), 0);
  for (std::size_t i = 0; i < played.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double source = (t - spec.delayAt(t)) * rate;
    if (source < 0) continue;
    const auto j = static_cast<std::size_t>(source);
    if (j + 1 >= played.size()) continue;
    const auto frac = static_cast<float>(source - static_cast<double>(j));
    out[i] = played[j] * (1 - frac) + played[j + 1] * frac;
  }
  return out;
}

Call makeCall(const CallSpec& spec) {
  Call call{spec, placements(spec), {}, {}, {}};
  const auto samples = static_cast<std::size_t>(spec.seconds * rate);
  call.user.assign(samples, 0);
  call.system.assign(samples, 0);
  std::vector<bool> userOn(samples / frameSamples), remoteOn(samples / frameSamples);
  for (const auto& p : call.placed) {
    auto& track = nearEnd(p.who) ? call.user : call.system;
    auto& on = nearEnd(p.who) ? userOn : remoteOn;
    const auto at = static_cast<std::size_t>(p.start * rate);
    const auto gain = static_cast<float>(dbToGain(p.gainDB));
    for (std::size_t i = 0; i < p.sentence->samples.size() && at + i < samples; ++i) track[at + i] += gain * p.sentence->samples[i];
    for (std::size_t f = at / frameSamples; f < std::min(on.size(), (at + p.sentence->samples.size()) / frameSamples); ++f) on[f] = true;
  }
  if (spec.musicDB) {
    const auto music = musicOf(*spec.musicDB, samples, spec.seed + 13);
    for (std::size_t i = 0; i < samples; ++i) call.system[i] += music[i];
  }
  std::size_t both = 0;
  for (std::size_t f = 0; f < userOn.size(); ++f) both += userOn[f] && remoteOn[f] ? 1 : 0;
  call.doubleTalkShare = static_cast<double>(both) / static_cast<double>(userOn.size());
  call.echo.assign(samples, 0);
  if (spec.echoDB) {
    auto high = Biquad::of(true, 250), low = Biquad::of(false, 7000);
    auto small1 = Biquad::of(true, 300), small2 = Biquad::of(true, 300);
    std::vector<float> played(samples);
    for (std::size_t i = 0; i < samples; ++i) {
      float x = call.system[i];
      if (spec.smallSpeaker) x = small2(small1(std::tanh(3 * x) / 3));
      if (spec.overdriveDB > 0) x = std::clamp(x * static_cast<float>(dbToGain(spec.overdriveDB)), -1.0f, 1.0f);
      played[i] = low(high(x));
    }
    const auto direct = delayed(played, spec);
    if (spec.room) {
      // The reverberant part set to the direct-to-reverberant ratio, by energy.
      const auto wet = reverberated(direct, spec.room->first);
      const auto scale = static_cast<float>(rmsOf(direct) / std::max(rmsOf(wet), 1e-12) * dbToGain(-spec.room->second));
      for (std::size_t i = 0; i < samples; ++i) call.echo[i] = direct[i] + scale * wet[i];
    } else {
      const auto r = static_cast<std::size_t>(std::lround(reflectionSeconds * rate));
      const auto reflection = static_cast<float>(dbToGain(reflectionDB));
      for (std::size_t i = 0; i < samples; ++i) call.echo[i] = direct[i] + (i >= r ? reflection * direct[i - r] : 0.0f);
    }
    if (spec.secondSpeaker) {
      CallSpec late = spec;
      late.delay = spec.secondSpeaker->first, late.jump.reset(), late.driftPPM = 0;
      const auto second = delayed(played, late);
      const auto gain = static_cast<float>(rmsOf(call.echo) / std::max(rmsOf(second), 1e-12) * dbToGain(spec.secondSpeaker->second));
      for (std::size_t i = 0; i < samples; ++i) call.echo[i] += gain * second[i];
    }
    const auto scale = static_cast<float>(rmsOf(call.system) * dbToGain(*spec.echoDB) / std::max(rmsOf(call.echo), 1e-12));
    for (float& s : call.echo) s *= scale;
    if (!spec.volumeSteps.empty()) {
      std::size_t step = 0;
      double volume = 1;
      for (std::size_t i = 0; i < samples; ++i) {
        while (step < spec.volumeSteps.size() && static_cast<double>(i) / rate >= spec.volumeSteps[step].first)
          volume = dbToGain(spec.volumeSteps[step++].second);
        call.echo[i] *= static_cast<float>(volume);
      }
    }
  }
  return call;
}

// Noise falling as 1/f (Kellet's pink filter) under 5 kHz, at no set level.
std::vector<float> pinkOf(std::size_t samples, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> white(0.0f, 1.0f);
  std::vector<float> noise(samples);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  auto low1 = Biquad::of(false, 5000), low2 = Biquad::of(false, 5000);
  for (auto& s : noise) {
    const double w = white(random);
    b0 = 0.99886 * b0 + w * 0.0555179, b1 = 0.99332 * b1 + w * 0.0750759, b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856, b4 = 0.55000 * b4 + w * 0.5329522, b5 = -0.7616 * b5 - w * 0.0168980;
    s = low2(low1(static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362)));
    b6 = w * 0.115926;
  }
  return noise;
}

// A laptop fan speeding up and slowing down: pink noise, and its blade tone 20 dB under it, gliding
// from 200 to 300 Hz with the speed; the level ramps from -60 dBFS at the call's ends to -40 dBFS
// halfway.
std::vector<float> fanOf(std::size_t samples, unsigned seed) {
  const auto noise = pinkOf(samples, seed);
  const double unit = 1 / std::max(rmsOf(noise), 1e-12);
  std::vector<float> out(samples);
  double phase = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const double speed = 1 - std::abs(2.0 * static_cast<double>(i) / static_cast<double>(samples) - 1);
    phase += 2 * M_PI * (200 + 100 * speed) / rate;
    const double tone = 0.1 * M_SQRT2 * std::sin(phase);
    out[i] = static_cast<float>(dbToGain(-60 + 20 * speed) * (unit * noise[i] + tone));
  }
  return out;
}

// A noise the microphone hears besides the room: a hum of ten harmonics falling as 1/k, a rumble
// (noise under about 100 Hz), white or pink noise, at `db` dBFS RMS; or the ramping fan (at its own levels).
std::vector<float> noiseOf(Noise kind, double db, std::size_t samples, unsigned seed) {
  std::vector<float> out(samples, 0);
  if (kind == Noise::none) return out;
  if (kind == Noise::fan) return fanOf(samples, seed);
  if (kind == Noise::pink) {
    out = pinkOf(samples, seed);
  } else if (kind == Noise::white) {
    std::mt19937 random(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    for (auto& s : out) s = white(random);
  } else if (kind == Noise::rumble) {
    std::mt19937 random(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    auto a = Biquad::of(false, 100), b = Biquad::of(false, 100);
    for (auto& s : out) s = b(a(white(random)));
  } else {
    const double f0 = kind == Noise::hum100 ? 100 : 120;
    for (int k = 1; k <= 10; ++k) {
      const double phase = 0.7 * k * k;
      for (std::size_t i = 0; i < samples; ++i)
        out[i] += static_cast<float>(std::sin(2 * M_PI * k * f0 * static_cast<double>(i) / rate + phase) / k);
    }
  }
  const auto scale = static_cast<float>(dbToGain(db) / std::max(rmsOf(out), 1e-12));
  for (auto& s : out) s *= scale;
  return out;
}

// The recording as the capture writes it: mono AAC microphone on track 1, stereo AAC system on track 2;
// `withEcho` false leaves the echo out of the microphone, all else the same.
void writeMovie(const Call& call, const fs::path& folder, const fs::path& movie, bool withEcho = true) {
  std::mt19937 random(call.spec.seed + 7);
  std::normal_distribution<float> noise(0.0f, static_cast<float>(dbToGain(noiseDB)));
  std::vector<float> mic, system;
  auto added = noiseOf(call.spec.noise, call.spec.noiseDB, call.user.size(), call.spec.seed + 11);
  if (call.spec.typing) {
    const auto typing = murmory::testing::typingSound(call.spec.seconds, rate, call.spec.seed + 17);
    for (std::size_t i = 0; i < std::min(added.size(), typing.size()); ++i) added[i] += typing[i];
  }
  const auto ride = gainRide(call.spec.gainRideDB, call.spec.seconds, call.spec.seed + 19);
  for (std::size_t i = primingSamples; i < call.user.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const auto gain =
        static_cast<float>(dbToGain(microphoneGainDB(call.spec.gainSwingDB, t, call.spec.seed) + gainAt(ride, t)));
    mic.push_back(gain * (call.user[i] + (withEcho ? call.echo[i] : 0.0f) + added[i] + noise(random)));
    system.insert(system.end(), 2, call.system[i]);
  }
  const auto write = [&](const fs::path& file, const std::vector<float>& v) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  };
  write(folder / "mic.f32", mic);
  write(folder / "system.f32", system);
  const std::string command = fmt::format(
      "ffmpeg -nostdin -loglevel error -y -f f32le -ar {0} -ac 1 -i '{1}' -f f32le -ar {0} -ac 2 -i '{2}' -map 0:a -map 1:a "
      "-c:a aac -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 -f mov '{3}'",
      rate, (folder / "mic.f32").string(), (folder / "system.f32").string(), movie.string());
  if (std::system(command.c_str()) != 0) std::abort();
  fs::remove(folder / "mic.f32");
  fs::remove(folder / "system.f32");
}

// --- Scores ------------------------------------------------------------------------------------

struct Words {
  std::size_t user = 0, lost = 0, inserted = 0, remote = 0, duplicated = 0, heard = 0;
};

struct Frames {
  std::size_t user = 0, userMuted = 0, userUnderEcho = 0, userUnderEchoMuted = 0, echoOnly = 0, echoOnlyKept = 0;
};

std::vector<float> frameDB(const std::vector<float>& v) {
  std::vector<float> out;
  for (std::size_t at = 0; at + frameSamples <= v.size(); at += frameSamples) {
    double power = 0;
    for (std::size_t i = at; i < at + frameSamples; ++i) power += static_cast<double>(v[i]) * v[i];
    out.push_back(static_cast<float>(std::max(-120.0, 10 * std::log10(power / frameSamples + 1e-30))));
  }
  return out;
}

// Against what each source put on the microphone: the user's frames (above -40 dBFS) and the echo's
// (above -50 dBFS, the user silent 15 frames around).
Frames frameScore(const Call& call, const std::vector<bool>& keep) {
  const auto userDB = frameDB(call.user), echoDB = frameDB(call.echo);
  const auto kept = [&](std::size_t f) { return f >= keep.size() || keep[f]; };
  Frames s;
  const auto n = static_cast<std::int64_t>(userDB.size());
  for (std::int64_t f = 0; f < n; ++f) {
    const auto i = static_cast<std::size_t>(f);
    if (userDB[i] > -40) {
      ++s.user;
      s.userMuted += kept(i) ? 0 : 1;
      if (echoDB[i] > -60) {
        ++s.userUnderEcho;
        s.userUnderEchoMuted += kept(i) ? 0 : 1;
      }
    }
    if (echoDB[i] > -50) {
      bool near = false;
      for (std::int64_t g = std::max<std::int64_t>(0, f - 15); g <= std::min(n - 1, f + 15); ++g) near = near || userDB[static_cast<std::size_t>(g)] > -60;
      if (near) continue;
      ++s.echoOnly;
      s.echoOnlyKept += kept(i) ? 1 : 0;
    }
  }
  return s;
}

// Each user sentence is aligned (edit distance) with the recognized words whose middle falls within
// it; words matching none of the user's are unaligned, and a remote sentence's words found among the
// unaligned ones within its echo's time are duplicates.
Words wordScore(const Call& call, const std::vector<AppleSpeechTranscriber::RawSpeechSegment>& heard) {
  Words s;
  s.heard = heard.size();
  std::vector<bool> taken(heard.size()), aligned(heard.size());
  const auto middle = [&](std::size_t i) { return (heard[i].start + heard[i].end) / 2; };
  for (const auto& p : call.placed) {
    if (!nearEnd(p.who) || p.start < call.spec.scoredFrom) continue;
    const auto& ref = p.sentence->words;
    std::vector<std::size_t> hyp;
    for (std::size_t i = 0; i < heard.size(); ++i)
      if (!taken[i] && middle(i) >= p.start - wordSlack && middle(i) <= p.end() + wordSlack) hyp.push_back(i), taken[i] = true;
    const std::size_t R = ref.size(), H = hyp.size();
    std::vector<std::vector<std::size_t>> cost(R + 1, std::vector<std::size_t>(H + 1));
    for (std::size_t r = 0; r <= R; ++r) cost[r][0] = r;
    for (std::size_t h = 0; h <= H; ++h) cost[0][h] = h;
    for (std::size_t r = 1; r <= R; ++r)
      for (std::size_t h = 1; h <= H; ++h)
        cost[r][h] = std::min({cost[r - 1][h] + 1, cost[r][h - 1] + 1,
                               cost[r - 1][h - 1] + (ref[r - 1] == heard[hyp[h - 1]].text ? 0 : 1)});
    std::size_t r = R, h = H;
    while (r > 0 || h > 0) {
      if (r > 0 && h > 0 && cost[r][h] == cost[r - 1][h - 1] + (ref[r - 1] == heard[hyp[h - 1]].text ? 0 : 1)) {
        if (ref[r - 1] == heard[hyp[h - 1]].text) aligned[hyp[h - 1]] = true;
        else ++s.lost;
        --r, --h;
      } else if (r > 0 && cost[r][h] == cost[r - 1][h] + 1) {
        ++s.lost, --r;
      } else {
        ++s.inserted, --h;
      }
    }
    s.user += R;
  }
  for (std::size_t i = 0; i < heard.size(); ++i) s.inserted += taken[i] ? 0 : 1;
  std::vector<bool> counted(heard.size());
  for (const auto& p : call.placed) {
    if (nearEnd(p.who) || p.start < call.spec.scoredFrom) continue;
    s.remote += p.sentence->words.size();
    const double delay = call.spec.delayAt(p.start);
    for (const auto& w : p.sentence->words) {
      for (std::size_t i = 0; i < heard.size(); ++i) {
        if (aligned[i] || counted[i] || heard[i].text != w) continue;
        if (middle(i) < p.start + delay - wordSlack || middle(i) > p.end() + delay + wordSlack) continue;
        counted[i] = true;
        ++s.duplicated;
        break;
      }
    }
  }
  return s;
}

// --- Runs --------------------------------------------------------------------------------------

// The last round's calls, then the families of rooms and devices: each with the user silent and with
// double talk, at -12, -18 and -24 dB of echo, the delays 40, 120 and 200 ms in turn.
std::vector<CallSpec> allCalls() {
  std::vector<CallSpec> specs;
  unsigned seed = 1;
  for (bool varied : {false, true}) {
    specs.push_back({Schedule::userAlone, std::nullopt, 0.12, varied, seed++});
    for (auto schedule : {Schedule::remoteAlone, Schedule::independent, Schedule::lateStart}) {
      if (schedule != Schedule::remoteAlone) specs.push_back({schedule, std::nullopt, 0.12, varied, seed++});
      for (double echo : {-12.0, -24.0})
        for (double delay : {0.04, 0.12, 0.2}) specs.push_back({schedule, echo, delay, varied, seed++});
    }
  }
  struct Family {
    std::string name;
    std::function<void(CallSpec&)> shape;
  };
  const auto noise = [](Noise kind, double db) { return [=](CallSpec& c) { c.noise = kind, c.noiseDB = db; }; };
  const auto room = [](double rt60, double drr) { return [=](CallSpec& c) { c.room = {rt60, drr}; }; };
  // Ten minutes of drift, words scored over the last 100 s, where the delay has moved most.
  const auto drift = [](double ppm) {
    return [=](CallSpec& c) {
      c.driftPPM = ppm, c.seconds = 600, c.scoredFrom = 500;
      c.delay = ppm > 0 ? 0.04 : 0.24;
    };
  };
  const std::vector<Family> families = {
      {"hum 100 Hz -40 dBFS", noise(Noise::hum100, -40)},
      {"hum 120 Hz -45 dBFS", noise(Noise::hum120, -45)},
      {"hum 100 Hz -50 dBFS", noise(Noise::hum100, -50)},
      {"rumble -40 dBFS", noise(Noise::rumble, -40)},
      {"rumble -45 dBFS", noise(Noise::rumble, -45)},
      {"rumble -50 dBFS", noise(Noise::rumble, -50)},
      {"room RT60 0.3 s DRR +5 dB", room(0.3, 5)},
      {"room RT60 0.3 s DRR -5 dB", room(0.3, -5)},
      {"room RT60 0.6 s DRR +5 dB", room(0.6, 5)},
      {"room RT60 0.6 s DRR 0 dB", room(0.6, 0)},
      {"room RT60 0.6 s DRR -5 dB", room(0.6, -5)},
      {"drift +100 ppm", drift(100)},
      {"drift -100 ppm", drift(-100)},
      {"drift +300 ppm", drift(300)},
      {"drift -300 ppm", drift(-300)},
      {"delay jump 80 to 250 ms", [](CallSpec& c) { c.delay = 0.08, c.jump = {31.0, 0.25}; }},
      {"delay jump 250 to 60 ms", [](CallSpec& c) { c.delay = 0.25, c.jump = {29.0, 0.06}; }},
      {"small loudspeaker", [](CallSpec& c) { c.smallSpeaker = true; }},
      {"other voices", [](CallSpec& c) { c.voices.names = {"awb", "kal16", "rms"}; }},
      {"faster speech", [](CallSpec& c) { c.voices.stretch = 0.75; }},
      {"typing on the keyboard", [](CallSpec& c) { c.typing = true; }},
      {"music under the voices -30 dBFS", [](CallSpec& c) { c.musicDB = -30; }},
      {"microphone gain riding +-6 dB", [](CallSpec& c) { c.gainSwingDB = 6; }},
      {"loudspeaker driven 18 dB into clipping", [](CallSpec& c) { c.overdriveDB = 18; }},
      // A headset: the microphone hears none of the call, and the user's voice is one of the call's.
      {"no echo, the user's voice on the call too", [](CallSpec& c) { c.echoDB.reset(), c.voices.names = {"kal16", "slt", "kal16"}; }},
  };
  const std::array<double, 3> delays{0.04, 0.12, 0.2};
  std::size_t turn = 0;
  for (const auto& family : families)
    for (auto schedule : {Schedule::remoteAlone, Schedule::independent})
      for (double echo : {-12.0, -18.0, -24.0}) {
        CallSpec c{schedule, echo, delays[turn++ % delays.size()], false, seed++};
        c.family = family.name;
        family.shape(c);
        specs.push_back(c);
      }
  // Users the families above leave out: each with the schedules and echo levels that matter to it,
  // three calls a case where it has one echo level (the delays in turn), one a level otherwise.
  struct Case {
    std::string name;
    std::vector<Schedule> schedules;
    std::vector<std::optional<double>> echoes;
    std::function<void(CallSpec&)> shape;
  };
  const std::vector<Schedule> talking{Schedule::independent}, silent{Schedule::remoteAlone},
      both{Schedule::remoteAlone, Schedule::independent};
  const std::vector<std::optional<double>> levels{-12.0, -18.0, -24.0}, none{std::nullopt};
  const auto fan = [](CallSpec& c) { c.noise = Noise::fan, c.noiseDB = -40, c.seconds = 120; };
  const std::vector<Case> cases = {
      {"quiet user -30 dBFS", talking, {-12.0}, [](CallSpec& c) { c.userDB = -30; }},
      {"whisper -30 dBFS", talking, {-12.0}, [](CallSpec& c) { c.voices.whisper = true, c.userDB = -30; }},
      {"whisper -50 dBFS", talking, {-12.0}, [](CallSpec& c) { c.voices.whisper = true, c.userDB = -50; }},
      {"second person near the microphone -26 dBFS", talking, {-12.0}, [](CallSpec& c) { c.voices.nearby = "awb"; }},
      {"speakerphone, echo -3 dB", both, {-3.0}, [](CallSpec&) {}},
      // The fan's ramp takes a minute up and a minute down.
      {"fan ramp -60 to -40 dBFS", silent, levels, fan},
      {"gain riding +-4 dB in steps and slopes", silent, levels, [](CallSpec& c) { c.gainRideDB = 4; }},
      {"no echo noise -60 dBFS", both, none, noise(Noise::white, -60)},
      {"no echo rumble -40 dBFS", both, none, noise(Noise::rumble, -40)},
      {"no echo fan ramp -60 to -40 dBFS", both, none, fan},
  };
  for (const auto& k : cases)
    for (auto schedule : k.schedules)
      for (std::size_t e = 0; e < (k.echoes.size() == 1 ? 3 : k.echoes.size()); ++e) {
        CallSpec c{schedule, k.echoes[k.echoes.size() == 1 ? 0 : e], delays[turn++ % delays.size()], false, seed++};
        c.family = k.name;
        k.shape(c);
        specs.push_back(c);
      }
  // MURMORY_ECHO_FAMILIES: a comma-separated list of family name prefixes to run, all by default.
  if (const char* only = std::getenv("MURMORY_ECHO_FAMILIES"); only && *only) {
    std::vector<std::string> prefixes;
    std::string item;
    for (const char* c = only;; ++c) {
      if (*c == ',' || *c == 0) {
        if (!item.empty()) prefixes.push_back(std::exchange(item, {}));
        if (*c == 0) break;
      } else {
        item.push_back(*c);
      }
    }
    std::erase_if(specs, [&](const CallSpec& c) {
      return std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return c.family.rfind(p, 0) == 0; });
    });
  }
  return specs;
}

// Muting measured on the audio, whatever cleaned the microphone: a frame is muted where the
// processed microphone is more than 10 dB under the unprocessed one. The user's frames are those
// where the clean near-end track is within 30 dB of its loudest frame and above -70 dBFS.
struct AudioFrames {
  // userGone: the user's frames where the processed microphone is also 10 dB under the user's own
  // voice. A canceller takes the echo out of a frame the echo filled, which falls 10 dB under the
  // unprocessed microphone with the user's voice whole.
  std::size_t user = 0, userMuted = 0, userGone = 0, all = 0, muted = 0;
};

struct Result {
  CallSpec spec;
  double doubleTalkShare = 0;
  Frames frames;
  AudioFrames audio;
  double mutedShare = 0;
  std::int64_t delayFrames = 0;
  float echoGainDB = 0;
  double gateSeconds = 0, levelSeconds = 0;
  bool analysed = false;
  std::optional<Words> gated, ungated;
  // The user silent: the words the recognizer hears in the same microphone without the echo (its
  // own sounds: typing, noise), which no gate can take away.
  std::optional<std::size_t> heardWithoutEcho;
};

// The recognizer's words from `from` seconds on, at their times in the whole track.
std::vector<AppleSpeechTranscriber::RawSpeechSegment> heardFrom(const AppleSpeechTranscriber& recognizer, const fs::path& wav,
                                                                 double from) {
  if (from <= 0) return recognizer.transcribeWords(wav, "en_US");
  const auto tail = wav.parent_path() / "tail.wav";
  if (std::system(fmt::format("sox '{}' '{}' trim {}", wav.string(), tail.string(), from).c_str()) != 0) std::abort();
  auto words = recognizer.transcribeWords(tail, "en_US");
  for (auto& w : words) w.start += from, w.end += from;
  fs::remove(tail);
  return words;
}

// A 16-bit mono WAV's level in 10-ms frames, dBFS (as frameDB does).
std::vector<float> wavFrameDB(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 44) return {};
  const auto byte = [&](std::size_t p) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[p])); };
  const std::uint32_t sampleRate = byte(24) | byte(25) << 8 | byte(26) << 16 | byte(27) << 24;
  std::vector<float> samples;
  for (std::size_t p = 44; p + 1 < bytes.size(); p += 2)
    samples.push_back(static_cast<float>(static_cast<std::int16_t>(byte(p) | byte(p + 1) << 8)) / 32768.0f);
  const std::size_t frame = sampleRate / 100;
  std::vector<float> out;
  for (std::size_t at = 0; frame > 0 && at + frame <= samples.size(); at += frame) {
    double power = 0;
    for (std::size_t i = at; i < at + frame; ++i) power += static_cast<double>(samples[i]) * samples[i];
    out.push_back(static_cast<float>(std::max(-120.0, 10 * std::log10(power / static_cast<double>(frame) + 1e-30))));
  }
  return out;
}

AudioFrames audioFrameScore(const Call& call, const std::vector<float>& processedDB, const std::vector<float>& plainDB) {
  const auto userDB = frameDB(call.user);
  const float loudest = userDB.empty() ? -120.0f : *std::max_element(userDB.begin(), userDB.end());
  AudioFrames s;
  for (std::size_t f = 0; f < std::min(processedDB.size(), plainDB.size()); ++f) {
    const bool muted = processedDB[f] < plainDB[f] - 10;
    ++s.all;
    s.muted += muted ? 1 : 0;
    if (f < userDB.size() && userDB[f] > -70 && userDB[f] >= loudest - 30) {
      ++s.user;
      s.userMuted += muted ? 1 : 0;
      s.userGone += muted && processedDB[f] < userDB[f] - 10 ? 1 : 0;
    }
  }
  return s;
}

// Adds -1, 0 or +1 to every sample of a 16-bit WAV: a change no listener hears, which shows how far
// the recognizer's words move on their own.
void dither(const fs::path& file, unsigned seed) {
  std::fstream wav(file, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), {});
  std::mt19937 rng(seed);
  for (std::size_t p = 44; p + 1 < bytes.size(); p += 2) {
    auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[p]) | (static_cast<std::uint8_t>(bytes[p + 1]) << 8));
    v = static_cast<std::int16_t>(std::clamp<int>(v + static_cast<int>(rng() % 3) - 1, -32768, 32767));
    bytes[p] = static_cast<char>(v & 0xff), bytes[p + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  wav.seekp(0);
  wav.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The call's own folder under `root`, with the call's recording in it as "call.mov".
fs::path recordedCall(const Call& call, const fs::path& root) {
  const fs::path folder = root / std::to_string(call.spec.seed);
  fs::create_directories(folder);
  writeMovie(call, folder, folder / "call.mov");
  return folder;
}

Result runCall(const CallSpec& spec, const AppleSpeechTranscriber* recognizer, const fs::path& root) {
  const auto call = makeCall(spec);
  const fs::path folder = recordedCall(call, root), movie = folder / "call.mov";
  Result result;
  result.spec = spec;
  result.doubleTalkShare = call.doubleTalkShare;
  std::optional<AudioTrackExtractor::EchoAnalysis> analysis;
  const auto standardGate = AudioTrackExtractor::microphoneEchoGate();
  const AudioTrackExtractor gated(
      [&](const std::vector<float>& mic, const std::vector<float>& system) {
        const auto start = std::chrono::steady_clock::now();
        analysis = standardGate(mic, system);
        result.gateSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return analysis;
      },
      folder, std::getenv("MURMORY_ECHO_NO_CANCELLER") ? std::nullopt : std::optional(AudioTrackExtractor::microphoneEchoCanceller()));
  const auto tracks = gated.extractTracks(movie);
  const auto processedDB = wavFrameDB(tracks.microphoneURL);
  result.analysed = analysis.has_value();
  if (analysis) {
    result.mutedShare = analysis->mutedShare();
    result.delayFrames = analysis->delayFrames;
    result.echoGainDB = analysis->echoGainDB;
  }
  result.frames = frameScore(call, analysis ? analysis->keep : std::vector<bool>{});
  {
    // The levels the gate judges, made again to time them (the extraction makes them before the gate).
    const auto start = std::chrono::steady_clock::now();
    AudioTrackExtractor::speechLevels(tracks.microphoneURL, tracks.systemAudioURL);
    result.levelSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (recognizer && std::getenv("MURMORY_ECHO_DITHER_GATED")) dither(tracks.microphoneURL, spec.seed);
  if (recognizer) result.gated = wordScore(call, heardFrom(*recognizer, tracks.microphoneURL, spec.scoredFrom));
  gated.cleanup(tracks);
  const AudioTrackExtractor ungated(AudioTrackExtractor::EchoGate{}, folder);
  const auto plain = ungated.extractTracks(movie);
  result.audio = audioFrameScore(call, processedDB, wavFrameDB(plain.microphoneURL));
  if (recognizer) {
    if (std::getenv("MURMORY_ECHO_DITHER_ANCHOR")) dither(plain.microphoneURL, spec.seed);
    if (!std::getenv("MURMORY_ECHO_NO_ANCHOR"))
      result.ungated = wordScore(call, heardFrom(*recognizer, plain.microphoneURL, spec.scoredFrom));
    else
      result.ungated = Words{};
  }
  ungated.cleanup(plain);
  if (recognizer) {
    if (spec.schedule == Schedule::remoteAlone && spec.echoDB) {
      const auto quiet = folder / "without-echo.mov";
      writeMovie(call, folder, quiet, false);
      const auto own = ungated.extractTracks(quiet);
      result.heardWithoutEcho = heardFrom(*recognizer, own.microphoneURL, spec.scoredFrom).size();
      ungated.cleanup(own);
    }
  }
  fs::remove_all(folder);
  return result;
}

// Calls `each` with 0 to count - 1, on MURMORY_BENCH_THREADS threads at once (12 by default).
void onThreads(std::size_t count, const std::function<void(std::size_t)>& each) {
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  const unsigned threads = std::getenv("MURMORY_BENCH_THREADS") ? static_cast<unsigned>(std::atoi(std::getenv("MURMORY_BENCH_THREADS"))) : 12u;
  for (unsigned w = 0; w < std::min(std::max(1u, threads), std::max(1u, std::thread::hardware_concurrency())); ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) each(i);
    });
}

std::vector<Result> runAll(bool recognize) {
  const auto specs = allCalls();
  for (const auto& spec : specs) pools(spec.voices);
  const AppleSpeechTranscriber recognizer;
  if (recognize && !recognizer.isAvailable()) throw std::runtime_error("pocketsphinx's en-us model is not installed");
  murmory::testing::TempFolder root(fs::temp_directory_path(), "murmory-bench-echo-");
  std::vector<Result> results(specs.size());
  onThreads(specs.size(), [&](std::size_t i) { results[i] = runCall(specs[i], recognize ? &recognizer : nullptr, root.path()); });
  return results;
}

std::string share(std::size_t part, std::size_t whole) {
  return whole == 0 ? "-" : fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}
std::string rate3(std::size_t part, std::size_t whole) {
  return whole == 0 ? "-" : fmt::format("{:.3f}", static_cast<double>(part) / static_cast<double>(whole));
}

Words& operator+=(Words& a, const Words& b) {
  a.user += b.user, a.lost += b.lost, a.inserted += b.inserted, a.remote += b.remote, a.duplicated += b.duplicated;
  a.heard += b.heard;
  return a;
}

// One line a family, beside the gate's absence (in brackets): with the user silent, the worst call's
// remote words taken as the user's and the most "You" words a minute the gate adds over the same
// microphone without the echo; with double talk, per echo level, the pooled remote words taken,
// the pooled lost words' rise over the ungated microphone, and the most user frames muted in a call.
void familyTable(const std::vector<Result>& results) {
  std::vector<std::string> order;
  for (const auto& r : results)
    if (std::find(order.begin(), order.end(), r.spec.family) == order.end()) order.push_back(r.spec.family);
  fmt::print("\nFamilies: user silent: worst duplicated (anchor), most You words a minute added | double talk by echo: "
             "duplicated (anchor), lost rise, most user frames muted\n");
  for (const auto& family : order) {
    double worst = 0, worstAnchor = 0, added = -1e9;
    bool silent = false;
    std::map<std::string, std::pair<Words, Words>> talk;
    std::map<std::string, double> muted;
    for (const auto& r : results) {
      if (r.spec.family != family || !r.gated || !r.ungated) continue;
      const auto share_ = [](std::size_t a, std::size_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
      const double minutes = (r.spec.seconds - r.spec.scoredFrom) / 60;
      if (r.spec.schedule == Schedule::remoteAlone) {
        silent = true;
        worst = std::max(worst, share_(r.gated->duplicated, r.gated->remote));
        worstAnchor = std::max(worstAnchor, share_(r.ungated->duplicated, r.ungated->remote));
        const double own = static_cast<double>(r.heardWithoutEcho.value_or(r.ungated->heard));
        added = std::max(added, (static_cast<double>(r.gated->heard) - own) / minutes);
        continue;
      }
      if (r.spec.schedule == Schedule::userAlone) continue;
      const std::string echo = r.spec.echoDB ? fmt::format("{:.0f}", *r.spec.echoDB) : "none";
      talk[echo].first += *r.gated;
      talk[echo].second += *r.ungated;
      muted[echo] = std::max(muted[echo], share_(r.frames.userMuted, r.frames.user));
    }
    std::string line = fmt::format("  {:<42}", family);
    if (silent) line += fmt::format(" silent {:.1f}% ({:.1f}%), {:+.1f}/min", 100 * worst, 100 * worstAnchor, added);
    for (const auto& [echo, w] : talk) {
      const auto& [g, u] = w;
      const double rise = (g.user ? static_cast<double>(g.lost) / static_cast<double>(g.user) : 0) -
                          (u.user ? static_cast<double>(u.lost) / static_cast<double>(u.user) : 0);
      line += fmt::format(" | {} dB {} ({}) {:+.3f} {:.1f}%", echo, share(g.duplicated, g.remote), share(u.duplicated, u.remote), rise,
                          100 * muted[echo]);
    }
    fmt::print("{}\n", line);
  }
}

// One line a family, its calls pooled, beside the unprocessed microphone of the same run (in
// brackets): the user's frames muted, measured on the audio (the gate's own count beside it); the
// user's lost words and their rise over the unprocessed microphone; the remote words written as the
// user's; with the user silent, the "You" words a minute over the same microphone without the echo;
// the share of the whole microphone muted; without echo, the words the processing adds.
void familyFigures(const std::vector<Result>& results) {
  struct Pooled {
    AudioFrames audio;
    std::size_t gateUser = 0, gateUserMuted = 0;
    Words talkG, talkU, echoG, echoU;
    bool talk = false, echo = false, silent = false, noEcho = false;
    double silentG = 0, silentU = 0, minutes = 0;
    std::int64_t added = 0;
  };
  std::vector<std::string> order;
  std::map<std::string, Pooled> families;
  for (const auto& r : results) {
    if (!families.count(r.spec.family)) order.push_back(r.spec.family);
    auto& f = families[r.spec.family];
    f.audio.user += r.audio.user, f.audio.userMuted += r.audio.userMuted, f.audio.userGone += r.audio.userGone, f.audio.all += r.audio.all,
        f.audio.muted += r.audio.muted;
    f.gateUser += r.frames.user, f.gateUserMuted += r.frames.userMuted;
    if (!r.gated || !r.ungated) continue;
    if (r.gated->user > 0) f.talk = true, f.talkG += *r.gated, f.talkU += *r.ungated;
    if (r.spec.echoDB) f.echo = true, f.echoG += *r.gated, f.echoU += *r.ungated;
    if (r.spec.schedule == Schedule::remoteAlone) {
      const auto own = static_cast<double>(r.heardWithoutEcho.value_or(r.ungated->heard));
      f.silent = true;
      f.silentG += static_cast<double>(r.gated->heard) - own;
      f.silentU += static_cast<double>(r.ungated->heard) - own;
      f.minutes += (r.spec.seconds - r.spec.scoredFrom) / 60;
    }
    if (!r.spec.echoDB) {
      f.noEcho = true;
      f.added += static_cast<std::int64_t>(r.gated->inserted) - static_cast<std::int64_t>(r.ungated->inserted);
    }
  }
  fmt::print("\nFamilies pooled, processed (unprocessed microphone): user frames muted (the gate's count), those also 10 dB under "
             "the user's own voice | user's words lost, "
             "rise | remote words written as the user's | user silent: You words a minute over the microphone without echo | "
             "microphone muted | no echo: words added\n");
  const auto lost = [](const Words& w) { return w.user ? static_cast<double>(w.lost) / static_cast<double>(w.user) : 0.0; };
  for (const auto& name : order) {
    const auto& f = families[name];
    std::string line = fmt::format("  {:<44} muted {} ({}), {} under their voice", name, share(f.audio.userMuted, f.audio.user),
                                   share(f.gateUserMuted, f.gateUser), share(f.audio.userGone, f.audio.user));
    line += f.talk ? fmt::format(" | lost {} ({}) {:+.3f}", rate3(f.talkG.lost, f.talkG.user), rate3(f.talkU.lost, f.talkU.user),
                                 lost(f.talkG) - lost(f.talkU))
                   : " | lost -";
    line += f.echo ? fmt::format(" | dup {} ({})", share(f.echoG.duplicated, f.echoG.remote), share(f.echoU.duplicated, f.echoU.remote))
                   : " | dup -";
    line += f.silent && f.minutes > 0 ? fmt::format(" | You {:+.1f}/min ({:+.1f}/min)", f.silentG / f.minutes, f.silentU / f.minutes)
                                      : " | You -";
    line += fmt::format(" | mic muted {}", share(f.audio.muted, f.audio.all));
    if (f.noEcho) line += fmt::format(" | added {:+d}", f.added);
    fmt::print("{}\n", line);
  }
}

// One line per call, then the case's calls pooled; the counters are the worst call's and the worst
// pooled case's.
void report(benchmark::State& state, const std::vector<Result>& results) {
  const auto words = [](const Words& g, const Words& u) {
    return fmt::format("{:>16} {:>16} {:>16} {:>10}", share(g.duplicated, g.remote) + " (" + share(u.duplicated, u.remote) + ")",
                       rate3(g.lost, g.user) + " (" + rate3(u.lost, u.user) + ")",
                       rate3(g.inserted, g.user) + " (" + rate3(u.inserted, u.user) + ")", fmt::format("{} ({})", g.heard, u.heard));
  };
  const auto ratio = [](std::size_t part, std::size_t whole) { return static_cast<double>(part) / static_cast<double>(whole); };
  double worstDuplicated = 0, worstCaseDuplicated = 0, worstLostRise = -1, worstCaseLostRise = -1, worstUserMuted = 0;
  std::optional<Words> caseGated, caseUngated;
  const auto closeCase = [&](const CallSpec& spec) {
    if (!caseGated) return;
    fmt::print("  {:>37} {}\n", "all", words(*caseGated, *caseUngated));
    if (spec.echoDB && caseGated->remote > 0) worstCaseDuplicated = std::max(worstCaseDuplicated, ratio(caseGated->duplicated, caseGated->remote));
    if (caseGated->user > 0)
      worstCaseLostRise = std::max(worstCaseLostRise, ratio(caseGated->lost, caseGated->user) - ratio(caseUngated->lost, caseUngated->user));
    caseGated.reset();
    caseUngated.reset();
  };
  for (std::size_t k = 0; k < results.size(); ++k) {
    const auto& r = results[k];
    if (k == 0 || r.spec.caseName() != results[k - 1].spec.caseName()) {
      fmt::print("\n{}\n  {:>5} {:>6} {:>10} {:>9} {:>16} {:>16} {:>16} {:>10} {:>16} {:>10} {:>8} {:>12}\n", r.spec.caseName(),
                 "delay", "double", "gate delay", "gate gain", "duplicated", "lost", "inserted", "heard", "user muted (dt)", "echo kept",
                 "muted", "audio muted");
    }
    const auto& f = r.frames;
    std::string heard = fmt::format("{:>16} {:>16} {:>16} {:>10}", "", "", "", "");
    if (r.gated && r.ungated) {
      heard = words(*r.gated, *r.ungated);
      if (!caseGated) caseGated.emplace(), caseUngated.emplace();
      *caseGated += *r.gated;
      *caseUngated += *r.ungated;
      if (r.spec.echoDB && r.gated->remote > 0) worstDuplicated = std::max(worstDuplicated, ratio(r.gated->duplicated, r.gated->remote));
      if (r.gated->user > 0)
        worstLostRise = std::max(worstLostRise, ratio(r.gated->lost, r.gated->user) - ratio(r.ungated->lost, r.ungated->user));
    }
    if (f.user > 0) worstUserMuted = std::max(worstUserMuted, ratio(f.userMuted, f.user));
    fmt::print("  {:>3.0f}ms {:>5.0f}% {:>10} {:>9} {} {:>16} {:>10} {:>8} {:>12}\n", r.spec.delay * 1000, r.doubleTalkShare * 100,
               r.analysed ? std::to_string(r.delayFrames * 10) + "ms" : "none", r.analysed ? fmt::format("{:.1f}dB", r.echoGainDB) : "-",
               heard, share(f.userMuted, f.user) + " (" + share(f.userUnderEchoMuted, f.userUnderEcho) + ")",
               share(f.echoOnlyKept, f.echoOnly), fmt::format("{:.1f}%", r.mutedShare * 100),
               share(r.audio.userMuted, r.audio.user) + " " + share(r.audio.muted, r.audio.all));
    if (k + 1 == results.size() || results[k + 1].spec.caseName() != r.spec.caseName()) closeCase(r.spec);
  }
  // One line a call for comparing runs: family, schedule, echo, delay, duplicated / remote words,
  // the anchor's, lost / user words, the anchor's, words heard, user frames muted / user frames, the
  // gate's seconds and the call's, words heard without the echo (the user silent), then on the audio:
  // user frames muted / user frames, microphone frames muted / microphone frames.
  double gateSeconds = 0, levelSeconds = 0, callSeconds = 0;
  for (const auto& r : results) {
    const Words g = r.gated.value_or(Words{}), u = r.ungated.value_or(Words{});
    fmt::print("CALL|{}|{}|{}|{:.0f}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{:.4f}|{:.0f}|{}|{}|{}|{}|{}\n", r.spec.family,
               nameOf(r.spec.schedule), r.spec.echoDB ? fmt::format("{:.0f}", *r.spec.echoDB) : "none", r.spec.delay * 1000,
               g.duplicated, g.remote, u.duplicated, u.remote, g.lost, g.user, u.lost, u.user, g.heard, r.frames.userMuted,
               r.frames.user, r.gateSeconds, r.spec.seconds, r.heardWithoutEcho ? std::to_string(*r.heardWithoutEcho) : "-",
               r.audio.userMuted, r.audio.user, r.audio.muted, r.audio.all);
    gateSeconds += r.gateSeconds;
    levelSeconds += r.levelSeconds;
    callSeconds += r.spec.seconds;
  }
  if (callSeconds > 0) {
    state.counters["gateSecondsPerCallHour"] = gateSeconds / callSeconds * 3600;
    state.counters["levelSecondsPerCallHour"] = levelSeconds / callSeconds * 3600;
  }
  if (worstLostRise > -1) familyTable(results);
  familyFigures(results);
  std::fflush(stdout);
  state.counters["worstUserFramesMuted"] = worstUserMuted;
  double worstAudio = 0;
  for (const auto& r : results)
    if (r.audio.user > 0) worstAudio = std::max(worstAudio, ratio(r.audio.userMuted, r.audio.user));
  state.counters["worstUserFramesMutedOnAudio"] = worstAudio;
  if (worstLostRise > -1) {
    state.counters["worstDuplicated"] = worstDuplicated;
    state.counters["worstCaseDuplicated"] = worstCaseDuplicated;
    state.counters["worstLostRise"] = worstLostRise;
    state.counters["worstCaseLostRise"] = worstCaseLostRise;
  }
}

// --- The generated set ---------------------------------------------------------------------------

// Calls drawn at random across the families and their combinations (a fixed seed): echo delays to
// 600 ms, a second loudspeaker up to 400 ms after the first, the loudspeaker's volume stepped up
// and down, a riding microphone gain, rooms, noises (hum, rumble, white, pink, the fan), a small or
// overdriven loudspeaker, typing, music, drift and jumps of the delay, other voices, a quiet user, a
// whisper, a second person near the microphone, and a share of calls whose microphone hears no echo.
std::vector<CallSpec> generatedCalls(std::size_t count) {
  std::mt19937 random(20261230);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  const auto chance = [&](double p) { return uniform(0, 1) < p; };
  std::vector<CallSpec> specs;
  for (std::size_t k = 0; k < count; ++k) {
    const double kind = uniform(0, 1);
    const Schedule schedule = kind < 0.4 ? Schedule::remoteAlone
                              : kind < 0.75 ? Schedule::independent
                              : kind < 0.88 ? Schedule::lateStart
                                            : (chance(0.5) ? Schedule::remoteAlone : Schedule::independent);
    const bool noEcho = kind >= 0.88;
    CallSpec c{schedule, noEcho ? std::nullopt : std::optional(chance(0.1) ? uniform(-6, -3) : uniform(-24, -6)),
               uniform(0.02, 0.6), chance(0.3), static_cast<unsigned>(50000 + k)};
    c.family = "generated";
    if (chance(0.2)) c.secondSpeaker = std::pair{std::min(0.65, c.delay + uniform(0.1, 0.4)), uniform(-6, 0)};
    if (chance(0.15)) {
      const double up = uniform(15, 30), down = uniform(35, 50);
      c.volumeSteps = {{up, uniform(5, 10)}, {down, uniform(-15, -5)}};
    }
    if (chance(0.1)) c.gainRideDB = uniform(3, 6);
    if (chance(0.3)) c.room = std::pair{uniform(0.2, 0.7), uniform(-5, 5)};
    if (chance(0.4)) {
      constexpr std::array<Noise, 6> kinds{Noise::hum100, Noise::hum120, Noise::rumble, Noise::white, Noise::fan, Noise::pink};
      c.noise = kinds[random() % kinds.size()];
      c.noiseDB = c.noise == Noise::white || c.noise == Noise::pink ? uniform(-60, -42) : uniform(-50, -40);
    }
    c.smallSpeaker = chance(0.15);
    if (chance(0.08)) c.overdriveDB = uniform(6, 18);
    c.typing = chance(0.1);
    if (chance(0.1)) c.musicDB = uniform(-32, -24);
    if (chance(0.12)) c.driftPPM = (chance(0.5) ? 1 : -1) * uniform(50, 300);
    if (chance(0.08)) c.jump = std::pair{uniform(20, 40), uniform(0.04, 0.5)};
    if (chance(0.3)) c.voices.names = {"awb", "kal16", "rms"};
    if (chance(0.08)) c.voices.stretch = 0.75;
    if (schedule != Schedule::remoteAlone) {
      c.userDB = uniform(-30, -18);
      if (chance(0.1)) c.voices.whisper = true, c.userDB = uniform(-50, -30);
      else if (chance(0.1)) c.voices.nearby = "awb";
    }
    specs.push_back(c);
  }
  return specs;
}

// What the call's features are, for telling a miss's cause.
std::string featuresOf(const CallSpec& c) {
  std::string out = fmt::format("{} {} {:.0f}ms", nameOf(c.schedule), c.echoDB ? fmt::format("echo {:.0f} dB", *c.echoDB) : "no echo",
                                c.delay * 1000);
  if (c.secondSpeaker) out += fmt::format(", second speaker {:.0f}ms {:.0f}dB", c.secondSpeaker->first * 1000, c.secondSpeaker->second);
  if (!c.volumeSteps.empty()) out += fmt::format(", volume {:+.0f}/{:+.0f}dB", c.volumeSteps[0].second, c.volumeSteps[1].second);
  if (c.gainRideDB > 0) out += fmt::format(", gain riding {:.0f}dB", c.gainRideDB);
  if (c.room) out += fmt::format(", room {:.1f}s {:+.0f}dB", c.room->first, c.room->second);
  constexpr std::array<const char*, 7> noises{"", "hum 100", "hum 120", "rumble", "white", "fan", "pink"};
  if (c.noise != Noise::none) out += fmt::format(", {} {:.0f}dBFS", noises[static_cast<std::size_t>(c.noise)], c.noiseDB);
  if (c.smallSpeaker) out += ", small speaker";
  if (c.overdriveDB > 0) out += fmt::format(", overdriven {:.0f}dB", c.overdriveDB);
  if (c.typing) out += ", typing";
  if (c.musicDB) out += ", music";
  if (c.driftPPM != 0) out += fmt::format(", drift {:+.0f}ppm", c.driftPPM);
  if (c.jump) out += fmt::format(", jump to {:.0f}ms", c.jump->second * 1000);
  if (c.voices.names[0] != voices[0]) out += ", other voices";
  if (c.voices.stretch != 1) out += ", faster";
  if (c.schedule != Schedule::remoteAlone) out += fmt::format(", user {:.0f}dBFS", c.userDB);
  if (c.voices.whisper) out += " whisper";
  if (!c.voices.nearby.empty()) out += ", second person";
  return out;
}

// One call heard three ways from the same movie: the untouched microphone, the gate alone, and the
// canceller then the gate; the user silent, also the microphone without the echo.
struct Generated {
  CallSpec spec;
  std::array<Words, 3> words;         // untouched, gate alone, canceller then gate
  std::array<AudioFrames, 3> audio;   // against the untouched microphone
  std::size_t heardWithoutEcho = 0;
};

constexpr std::array<const char*, 3> ways{"untouched", "gate alone", "canceller, gate"};

Generated runGenerated(const CallSpec& spec, const AppleSpeechTranscriber& recognizer, const fs::path& root) {
  const auto call = makeCall(spec);
  const fs::path folder = recordedCall(call, root), movie = folder / "call.mov";
  Generated g;
  g.spec = spec;
  const AudioTrackExtractor plain(AudioTrackExtractor::EchoGate{}, folder);
  const auto untouched = plain.extractTracks(movie);
  const auto plainDB = wavFrameDB(untouched.microphoneURL);
  g.words[0] = wordScore(call, recognizer.transcribeWords(untouched.microphoneURL, "en_US"));
  g.audio[0] = audioFrameScore(call, plainDB, plainDB);
  plain.cleanup(untouched);
  for (std::size_t way = 1; way < 3; ++way) {
    const AudioTrackExtractor extractor(AudioTrackExtractor::microphoneEchoGate(), folder,
                                        way == 2 ? std::optional(AudioTrackExtractor::microphoneEchoCanceller()) : std::nullopt);
    const auto tracks = extractor.extractTracks(movie);
    g.audio[way] = audioFrameScore(call, wavFrameDB(tracks.microphoneURL), plainDB);
    g.words[way] = wordScore(call, recognizer.transcribeWords(tracks.microphoneURL, "en_US"));
    extractor.cleanup(tracks);
  }
  if (spec.schedule == Schedule::remoteAlone && spec.echoDB) {
    const auto quiet = folder / "without-echo.mov";
    writeMovie(call, folder, quiet, false);
    const auto own = plain.extractTracks(quiet);
    g.heardWithoutEcho = recognizer.transcribeWords(own.microphoneURL, "en_US").size();
    plain.cleanup(own);
  }
  fs::remove_all(folder);
  return g;
}

// The median and the worst tenth (the value a tenth of the calls are worse than) of a figure where
// more is worse.
std::string medianAndWorstTenth(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)]; };
  return fmt::format(fmt::runtime(format), at(0.5)) + " / " + fmt::format(fmt::runtime(format), at(0.9));
}

void generatedReport(benchmark::State& state, const std::vector<Generated>& calls) {
  const auto ratio = [](std::size_t a, std::size_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
  struct Figures {
    std::vector<double> silentDuplicated, silentYou, talkDuplicated, lostShare, lostAgainstUntouched, userMuted, noEchoMuted,
        noEchoAdded;
    std::size_t lostMore = 0, talkCalls = 0;
  };
  std::array<Figures, 3> f;
  for (const auto& g : calls) {
    const bool silent = g.spec.schedule == Schedule::remoteAlone;
    const double minutes = g.spec.seconds / 60;
    for (std::size_t way = 0; way < 3; ++way) {
      const auto& w = g.words[way];
      if (!g.spec.echoDB) {
        f[way].noEchoMuted.push_back(100 * ratio(g.audio[way].muted, g.audio[way].all));
        f[way].noEchoAdded.push_back(static_cast<double>(w.inserted) - static_cast<double>(g.words[0].inserted));
        continue;
      }
      if (silent) {
        f[way].silentDuplicated.push_back(100 * ratio(w.duplicated, w.remote));
        f[way].silentYou.push_back((static_cast<double>(w.heard) - static_cast<double>(g.heardWithoutEcho)) / minutes);
        continue;
      }
      f[way].talkDuplicated.push_back(100 * ratio(w.duplicated, w.remote));
      f[way].lostShare.push_back(ratio(w.lost, w.user));
      if (g.words[0].lost > 0) f[way].lostAgainstUntouched.push_back(ratio(w.lost, g.words[0].lost));
      f[way].userMuted.push_back(100 * ratio(g.audio[way].userGone, g.audio[way].user));
      ++f[way].talkCalls;
      f[way].lostMore += w.lost > g.words[0].lost ? 1 : 0;
    }
  }
  fmt::print("\nGenerated set: {} calls; each figure the median / the worst tenth of calls\n", calls.size());
  fmt::print("  {:<58} {:>22} {:>22} {:>22}\n", "target", ways[0], ways[1], ways[2]);
  const auto row = [&](const char* name, auto member, const char* format) {
    fmt::print("  {:<58}", name);
    for (std::size_t way = 0; way < 3; ++way) fmt::print(" {:>22}", medianAndWorstTenth(f[way].*member, format));
    fmt::print("\n");
  };
  row("user silent: call's words written as the user's (%)", &Figures::silentDuplicated, "{:.1f}");
  row("user silent: \"You\" words a minute over no echo", &Figures::silentYou, "{:+.1f}");
  row("double talk: call's words written as the user's (%)", &Figures::talkDuplicated, "{:.1f}");
  row("double talk: user's words lost (share)", &Figures::lostShare, "{:.3f}");
  row("double talk: user's words lost against untouched", &Figures::lostAgainstUntouched, "{:.2f}");
  row("double talk: user's frames muted (%)", &Figures::userMuted, "{:.1f}");
  row("no echo: microphone muted (%)", &Figures::noEchoMuted, "{:.1f}");
  row("no echo: words added", &Figures::noEchoAdded, "{:+.0f}");
  fmt::print("  {:<58}", "double talk: calls losing more than untouched");
  for (std::size_t way = 0; way < 3; ++way) fmt::print(" {:>22}", fmt::format("{} of {}", f[way].lostMore, f[way].talkCalls));
  fmt::print("\n");
  std::fflush(stdout);
  // The calls behind the worst figures, with their features: the cause of each miss.
  fmt::print("\nGenerated calls (GEN|features|for each way: duplicated/remote, lost/user, heard, user frames muted/user, mic muted/all|"
             "heard without echo)\n");
  for (const auto& g : calls) {
    std::string line = "GEN|" + featuresOf(g.spec);
    for (std::size_t way = 0; way < 3; ++way)
      line += fmt::format("|{}/{} {}/{} {} {}/{} {}/{}", g.words[way].duplicated, g.words[way].remote, g.words[way].lost, g.words[way].user,
                          g.words[way].heard, g.audio[way].userGone, g.audio[way].user, g.audio[way].muted, g.audio[way].all);
    fmt::print("{}|{}\n", line, g.heardWithoutEcho);
  }
  std::fflush(stdout);
  state.counters["calls"] = static_cast<double>(calls.size());
}

// MURMORY_ECHO_GENERATED: how many calls of the generated set to run (200 by default); the same
// seed draws the same first calls whatever the count.
void EchoGateGenerated(benchmark::State& state) {
  const char* count = std::getenv("MURMORY_ECHO_GENERATED");
  auto specs = generatedCalls(count && *count ? static_cast<std::size_t>(std::atoi(count)) : 200);
  // MURMORY_ECHO_GENERATED_WITH: only the calls whose features (as the "GEN|" lines print them)
  // hold this text, to weigh a mend on the calls it is aimed at.
  if (const char* with = std::getenv("MURMORY_ECHO_GENERATED_WITH"); with && *with)
    std::erase_if(specs, [&](const CallSpec& c) { return featuresOf(c).find(with) == std::string::npos; });
  // MURMORY_ECHO_GENERATED_CALL: that call of the set alone (from 0), to look into one miss.
  if (const char* one = std::getenv("MURMORY_ECHO_GENERATED_CALL"); one && *one) {
    const auto at = static_cast<std::size_t>(std::atoi(one));
    specs = at < specs.size() ? std::vector<CallSpec>{specs[at]} : std::vector<CallSpec>{};
  }
  for (auto _ : state) {
    for (const auto& spec : specs) pools(spec.voices);
    const AppleSpeechTranscriber recognizer;
    if (!recognizer.isAvailable()) throw std::runtime_error("pocketsphinx's en-us model is not installed");
    murmory::testing::TempFolder root(fs::temp_directory_path(), "murmory-bench-echo-");
    std::vector<Generated> calls(specs.size());
    onThreads(specs.size(), [&](std::size_t i) { calls[i] = runGenerated(specs[i], recognizer, root.path()); });
    generatedReport(state, calls);
  }
}

void EchoGateWords(benchmark::State& state) {
  for (auto _ : state) report(state, runAll(true));
}

void EchoGateFrames(benchmark::State& state) {
  for (auto _ : state) report(state, runAll(false));
}

}  // namespace

BENCHMARK(EchoGateWords)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(EchoGateFrames)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(EchoGateGenerated)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
