#include "Intelligence/ModelPins.h"

#include <algorithm>

namespace murmory::ai {

namespace {

using File = PinnedModelFile;

// The tokenizer files every multilingual Whisper size shares, and those of the English-only sizes.
std::vector<File> multilingualTokenizer() {
  return {{"tokenizer.json", 2480466, "27fc476bfe7f17299480be2273fc0608e4d5a99aba2ab5dec5374b4482d1a566"},
          {"tokenizer_config.json", 282683, "2a4c4281cf9f51ac6ccc406fdc711a087afe6530f671fa7b80953edc498275ce"}};
}

std::vector<File> englishTokenizer() {
  return {{"tokenizer.json", 2405679, "5eb60cec1e77aeeb6869a2bb5a8e01a84c3fe5d072d75369343021fe6f5310d0"},
          {"tokenizer_config.json", 805, "14f84bdf4b9ecdbd4738ddc81c17a1baedfc02bb93c6e049c951e15a1b40b70d"}};
}

// Known commit, but no size or digest that more than one source confirms.
std::vector<File> unconfirmedTokenizer() { return {{"tokenizer.json", {}, {}}, {"tokenizer_config.json", {}, {}}}; }

std::vector<PinnedRepository> standardPins() {
  return {
      // Speech toolkit (sherpa-onnx's speaker separation and voice activity).
      {"csukuangfj/sherpa-onnx-pyannote-segmentation-3-0",
       "9403a6902bb58e3d5ae8c7e77c3422de279db2e0",
       {{"model.onnx", 5992913, "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079"},
        {"model.int8.onnx", 1540506, "d582f4b4c6b48205de7e0643c57df0df5615a3c176189be3fc461e9d18827b5d"}}},
      {"csukuangfj/speaker-embedding-models",
       "0743f301363dec56491a490f6d6cbc9d67f9a3bf",
       {{"nemo_en_titanet_small.onnx", 40257283, "ad4a1802485d8b34c722d2a9d04249662f2ece5d28a7a039063ca22f515a789e"}}},
      {"freddyaboulton/silero-vad",
       "f342a2697e1047b05938eac8fef1ad3b8183fb37",
       {{"silero_vad.onnx", 1807524, "591f853590d11ddde2f2a54f9e7ccecb2533a8af7716330e8adfa6f3849787a9"}}},
      // Whisper tokenizers.
      {"openai/whisper-tiny", "169d4a4341b33bc18d8881c4b69c2e104e1cc0af", multilingualTokenizer()},
      {"openai/whisper-tiny.en", "87c7102498dcde7456f24cfd30239ca606ed9063", englishTokenizer()},
      {"openai/whisper-base", "e37978b90ca9030d5170a5c07aadb050351a65bb", multilingualTokenizer()},
      {"openai/whisper-base.en", "911407f4214e0e1d82085af863093ec0b66f9cd6", englishTokenizer()},
      {"openai/whisper-small", "973afd24965f72e36ca33b3055d56a652f456b4d", multilingualTokenizer()},
      {"openai/whisper-small.en", "e8727524f962ee844a7319d92be39ac1bd25655a", englishTokenizer()},
      {"openai/whisper-medium", "abdf7c39ab9d0397620ccaea8974cc764cd0953e", unconfirmedTokenizer()},
      {"openai/whisper-medium.en", "2e98eb6279edf5095af0c8dedb36bdec0acd172b", unconfirmedTokenizer()},
      {"openai/whisper-large-v3",
       "06f233fe06e710322aca913c1bc4249a0d71fce1",
       {{"tokenizer.json", 2480617, "6d8cbd7cd0d8d5815e478dac67b85a26bbe77c1f5e0c6d76d1ce2abc0e5f21ca"},
        {"tokenizer_config.json", 282843, "844b642c73a91359722f47b35705f7174686df33d252695d8572cf9ac03a6389"}}},
      // whisper.cpp's ggml models.
      {"ggerganov/whisper.cpp",
       "5359861c739e955e79d9a303bcbc70fb988958b1",
       {{"ggml-tiny.bin", 77691713, "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
        {"ggml-tiny.en.bin", 77704715, "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f"},
        {"ggml-base.bin", 147951465, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
        {"ggml-base.en.bin", 147964211, "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002"},
        {"ggml-small.bin", 487601967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
        {"ggml-small.en.bin", 487614201, "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d"},
        {"ggml-medium.bin", 1533763059, "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208"},
        {"ggml-medium.en.bin", 1533774781, "cc37e93478338ec7700281a7ac30a10128929eb8f427dda2e865faa8f6da4356"},
        {"ggml-large-v3.bin", 3095033483, "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2"},
        {"ggml-large-v3-turbo.bin", 1624555275, "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"}}},
      // The default local language model.
      {"LiquidAI/LFM2.5-1.2B-Instruct-GGUF",
       "8ed288026e23958ad9dfa92d53ed773a8eee7125",
       {{"LFM2.5-1.2B-Instruct-Q4_K_M.gguf", 730895168, "b1b3de114215d9507409a662a501a631095a479a419584e8a2ded6304b19b4f5"}}},
  };
}

}  // namespace

const ModelPins ModelPins::standard{standardPins()};

ModelPins::ModelPins(std::vector<PinnedRepository> repositories) : repositories_(std::move(repositories)) {}

const PinnedRepository* ModelPins::find(std::string_view repository) const {
  auto it = std::find_if(repositories_.begin(), repositories_.end(),
                         [&](const PinnedRepository& r) { return r.repository == repository; });
  return it == repositories_.end() ? nullptr : &*it;
}

std::optional<std::string> ModelPins::commit(std::string_view repository) const {
  if (const auto* r = find(repository)) return r->commit;
  return std::nullopt;
}

const PinnedModelFile* ModelPins::file(std::string_view repository, std::string_view name) const {
  const auto* r = find(repository);
  if (!r) return nullptr;
  auto it = std::find_if(r->files.begin(), r->files.end(), [&](const PinnedModelFile& f) { return f.file == name; });
  return it == r->files.end() ? nullptr : &*it;
}

std::vector<platform::HubFilePin> ModelPins::filePins(std::string_view repository, const std::vector<std::string>& files) const {
  std::vector<platform::HubFilePin> pins;
  for (const auto& name : files) {
    // A file this table does not know is still required to be in the repository.
    const auto* pinned = file(repository, name);
    pins.push_back({name, pinned ? pinned->bytes : std::nullopt, pinned ? pinned->sha256 : std::nullopt});
  }
  return pins;
}

}  // namespace murmory::ai
