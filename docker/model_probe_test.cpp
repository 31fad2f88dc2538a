/*
 * Tests the probe's three parts: how parse_model_probe sorts each marker line and the header line
 * after it into the folder, config, index and file lists; how probed_weights sums tensor spans or
 * falls back to file sizes while filling notes; and how model_probe_script quotes names and bounds
 * its reads.
 */
#include "docker/model_probe.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

TEST(ModelProbe, ReadsEveryKindOfLine) {
  const std::string header = R"({"w":{"dtype":"BF16","shape":[4,4],"data_offsets":[0,32]}})";
  const std::string output =
      "__LVX_CONFIG__\n{\"num_hidden_layers\": 2}\n"
      "__LVX_INDEX__\n{\"weight_map\":{\"w\":\"a b.safetensors\",\"v\":\"gone.safetensors\"}}\n"
      "__LVX_ST__ 98 " + std::to_string(header.size()) + " a b.safetensors\n" + header + "\n"
      "__LVX_STSIZE__ 1000 4294967296 huge.safetensors\n"
      "__LVX_ST__ not numbers\n__LVX_CONFIG__\n"  // a broken line still takes its header line
      "__LVX_STSIZE__ 12\n"
      "__LVX_FILE__ 77 x.bin\n";
  const ModelProbe probe = parse_model_probe(output);
  EXPECT_TRUE(probe.folder_found);
  // The second __LVX_CONFIG__ was taken as the broken line's header, so the first config text
  // stands.
  EXPECT_EQ(probe.config, "{\"num_hidden_layers\": 2}");
  // Two entries: the line without numbers and the STSIZE line with only a size are both dropped.
  ASSERT_EQ(probe.safetensors.size(), 2u);
  EXPECT_EQ(probe.safetensors[0].name, "a b.safetensors");
  EXPECT_EQ(probe.safetensors[0].size, 98u);
  EXPECT_EQ(probe.safetensors[0].header, header);
  EXPECT_EQ(probe.safetensors[1].header_length, 4294967296u);
  EXPECT_FALSE(probe.safetensors[1].header.has_value());
  // x.bin is parsed even beside safetensors files, but the total below leaves it out.
  ASSERT_EQ(probe.other_weights.size(), 1u);

  std::vector<std::string> notes;
  // 32 bytes from the header; the unread file's size is smaller than its
  // claimed header, so it adds nothing.
  EXPECT_EQ(probed_weights(probe, notes), 32u);
  ASSERT_EQ(notes.size(), 3u);
  // 32 bytes round to 0.0 GiB.
  EXPECT_EQ(notes[0], "Weights from the headers of 1 safetensors file: 0.0 GiB.");
  EXPECT_EQ(notes[1], "1 safetensors file counted by size: the header could not be read (huge.safetensors).");
  EXPECT_EQ(notes[2], "1 shard named in model.safetensors.index.json is missing (gone.safetensors): vLLM cannot "
                      "load this folder.");

  EXPECT_FALSE(parse_model_probe("__LVX_NOFOLDER__\n").folder_found);
}

TEST(ModelProbe, WeightsWithoutHeaders) {
  struct Case {
    std::string output;
    std::optional<uint64_t> bytes;
    std::string first_note;
  };
  // 982 is 1000 less the 8-byte length and the 10-byte header; in the second case 8 + 60 + 64 is
  // 132, more than the 100-byte file, so it counts 100 - 8 - 60 = 32.
  const std::vector<Case> cases = {
      // A header that does not read, or says more than the file holds: the
      // data section by size.
      {"__LVX_ST__ 1000 10 m.safetensors\n{not json}\n", 982, "Weights from the headers of 0 safetensors files: 0.0 GiB."},
      {"__LVX_ST__ 100 60 m.safetensors\n{\"w\":{\"dtype\":\"U8\",\"shape\":[64],\"data_offsets\":[0,64]}}\n", 32,
       "Weights from the headers of 0 safetensors files: 0.0 GiB."},
      {"__LVX_FILE__ 2147483648 pytorch_model-1.bin\n__LVX_FILE__ 2147483648 pytorch_model-2.bin\n", 4294967296u,
       "No safetensors files: weights from the sizes of 2 files (4.0 GiB)."},
      {"__LVX_CONFIG__\n{}\n", std::nullopt, "No weight files (*.safetensors, *.bin, *.pt, *.pth, *.gguf) in this folder."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> notes;
    EXPECT_EQ(probed_weights(parse_model_probe(c.output), notes), c.bytes) << c.output;
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0], c.first_note);
  }
}

TEST(ModelProbe, ScriptQuotesTheFolderAndBoundsEveryRead) {
  const std::string script = model_probe_script("~/'models'", "it's");
  // The single quote in the folder name is closed, escaped and reopened.
  EXPECT_NE(script.find("f=\"$d\"/'it'\\''s'"), std::string::npos);
  // 1048576 and 4194304 are kProbeConfigBytes and kProbeIndexBytes.
  EXPECT_NE(script.find("head -c 1048576 config.json"), std::string::npos);
  EXPECT_NE(script.find("head -c 4194304 model.safetensors.index.json"), std::string::npos);
  // No cat means every file read goes through a byte-limited head.
  EXPECT_EQ(script.find("cat "), std::string::npos);
}

}  // namespace
}  // namespace lumivex
