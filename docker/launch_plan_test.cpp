/*
 * Table-driven tests of the launch plan: each runs one function per case and reports the case's
 * inputs on failure. Create-command cases start from one fixed request whose argument and GPU
 * texts vary. Each compares the whole line, built from a fixed head, mount part and tail around
 * the case's options and words. Further tables cover the length and parallel readers, config
 * context, check output, pull progress fed in pieces, pull failure text, and with_option checked
 * through a join and split round trip.
 */
#include "docker/launch_plan.h"

#include <gtest/gtest.h>

#include "exec/shell_words.h"

namespace lumivex {
namespace {

// The directory word holds a quoted part as a prepared shell word would. The image has outer
// blanks, which the command trims, so it shows as 'vllm/vllm-openai:latest'.
LaunchRequest request(const std::string& args, const std::string& gpus) {
  LaunchRequest r;
  r.dir_word = "~/'models'";
  r.name = "qwen2-5-7b-instruct";
  r.port = 8003;
  r.model = "Qwen2.5-7B-Instruct";
  r.vllm.image = " vllm/vllm-openai:latest ";
  r.vllm.extraArgs = args;
  r.vllm.gpus = gpus;
  r.args_label = "Extra vLLM arguments";
  return r;
}

TEST(LaunchPlan, CreateCommandQuotesEveryWordAndAppliesTheGpuChoice) {
  // Access is left "open", so nothing stands between the port and -v, and -p publishes on every
  // host address.
  const std::string head = "docker create --name 'qwen2-5-7b-instruct'";
  const std::string mount = " -p 8003:8000 -v ~/'models'/'Qwen2.5-7B-Instruct':/model 'vllm/vllm-openai:latest' --model /model";
  const std::string tail = " --served-model-name 'Qwen2.5-7B-Instruct'";
  struct Case {
    std::string args, gpus;
    std::string options;  // between the name and -p
    std::string words;    // between --model /model and --served-model-name
    std::vector<std::string> warnings;
  };
  // "0" and "3" each name one GPU by index, so no parallel size is added. "0,1" adds --ipc=host
  // and a size of 2 after "--x", "device=1,0,1" keeps "1,0", and tp 1 with two GPUs warns. "0;rm
  // -rf /" is quoted whole for Docker to refuse. With "all", only a size over 1 from the arguments
  // brings --ipc=host.
  const std::vector<Case> cases = {
      {"  --max-model-len 8192 ", "", "", " '--max-model-len' '8192'", {}},
      {" \n", " all ", " --gpus 'all'", "", {}},
      {"--a 1\n--b\t2", "count=2", " --gpus 'count=2'", " '--a' '1' '--b' '2'", {}},
      {"--chat-template 'it'\\''s {{ x }}'", "", "", " '--chat-template' 'it'\\''s {{ x }}'", {}},
      {"", "0", " --gpus '\"device=0\"'", "", {}},
      {"", "3", " --gpus '\"device=3\"'", "", {}},
      {"--x", "0,1", " --gpus '\"device=0,1\"' --ipc=host", " '--x' '--tensor-parallel-size' '2'", {}},
      {"", " 0, 2 ,3 ", " --gpus '\"device=0,2,3\"' --ipc=host", " '--tensor-parallel-size' '3'", {}},
      {"", "device=1,0,1", " --gpus '\"device=1,0\"' --ipc=host", " '--tensor-parallel-size' '2'", {}},
      {"", "\"device=0,1\"", " --gpus '\"device=0,1\"' --ipc=host", " '--tensor-parallel-size' '2'", {}},
      {"", "GPU-8c2d1f0e-aaaa-bbbb-cccc-0123456789ab",
       " --gpus '\"device=GPU-8c2d1f0e-aaaa-bbbb-cccc-0123456789ab\"'", "", {}},
      {"--tensor-parallel-size 2", "0,1", " --gpus '\"device=0,1\"' --ipc=host", " '--tensor-parallel-size' '2'", {}},
      {"-tp=4", "0,1,2,3", " --gpus '\"device=0,1,2,3\"' --ipc=host", " '-tp=4'", {}},
      {"--tensor-parallel-size 1", "0,1", " --gpus '\"device=0,1\"' --ipc=host", " '--tensor-parallel-size' '1'",
       {"The arguments set --tensor-parallel-size 1 while 2 GPUs are chosen."}},
      {"", "0;rm -rf /", " --gpus '0;rm -rf /'", "", {}},  // not a device list: Docker's to refuse
      // Parallel workers asked by the arguments share /dev/shm whatever the GPU choice.
      {"--tensor-parallel-size 2", "all", " --gpus 'all' --ipc=host", " '--tensor-parallel-size' '2'", {}},
      {"-pp=10", "", " --ipc=host", " '-pp=10'", {}},
      {"--tensor-parallel-size 1", "all", " --gpus 'all'", " '--tensor-parallel-size' '1'", {}},
  };
  // Each case must succeed, then match both the full line and the warnings list.
  for (const Case& c : cases) {
    Result<CreateCommand> made = container_create_command(request(c.args, c.gpus));
    ASSERT_TRUE(made.has_value()) << c.args << " / " << c.gpus << ": " << made.error();
    EXPECT_EQ(made->command, head + c.options + mount + c.words + tail) << c.args << " / " << c.gpus;
    EXPECT_EQ(made->warnings, c.warnings) << c.args << " / " << c.gpus;
  }

  // Uses a directory word with a blank and a folder name with a single quote; the name becomes
  // 'it'\''s'.
  LaunchRequest local = request("", "");
  local.dir_word = "'/data/my models'";
  local.model = "it's";
  EXPECT_NE(container_create_command(local)->command.find(" -v '/data/my models'/'it'\\''s':/model "),
            std::string::npos);
}

TEST(LaunchPlan, TrustAndSizedContextAreAddedUnlessTheArgumentsSayThem) {
  struct Case {
    std::string args;
    bool trust;
    std::optional<uint64_t> len;
    std::string words;
  };
  // With an empty text both are added, trust first. Arguments that already hold them keep their
  // own values, so 8192 stays, and "--max-model-len=4k" counts as set. After "--x", only the
  // length is added.
  const std::vector<Case> cases = {
      {"", false, std::nullopt, ""},
      {"", true, 32768, " '--trust-remote-code' '--max-model-len' '32768'"},
      {"--trust-remote-code --max-model-len 8192", true, 32768, " '--trust-remote-code' '--max-model-len' '8192'"},
      {"--max-model-len=4k", false, 32768, " '--max-model-len=4k'"},
      {"--x", false, 1024, " '--x' '--max-model-len' '1024'"},
  };
  for (const Case& c : cases) {
    LaunchRequest r = request(c.args, "");
    r.trust_remote_code = c.trust;
    r.max_model_len = c.len;
    Result<CreateCommand> made = container_create_command(r);
    ASSERT_TRUE(made.has_value()) << made.error();
    // The words must sit exactly between --model /model and --served-model-name.
    EXPECT_NE(made->command.find("--model /model" + c.words + " --served-model-name"), std::string::npos)
        << c.args << "\n" << made->command;
  }
}

TEST(LaunchPlan, ArgumentsThatAreShellAreRefusedNamingTheField) {
  LaunchRequest r = request("--a 1; touch /tmp/x", "");
  // rfind at 0 tests a prefix: the error must start with the label and the reader's text about
  // ';'.
  EXPECT_EQ(container_create_command(r).error().rfind("Extra vLLM arguments: The character ;", 0), 0u);
  r.args_label = "Arguments for Qwen";
  r.vllm.extraArgs = "--a 'open";
  EXPECT_EQ(container_create_command(r).error(), "Arguments for Qwen: a single quote (') is never closed.");
}

TEST(LaunchPlan, MaxModelLenAndTensorParallelFromWords) {
  struct Case {
    std::vector<std::string> words;
    std::optional<uint64_t> len;
    bool tp;
  };
  // The last of two spellings wins (192000). "auto", "-1" and a trailing option without a value
  // give no length. "--max-model-lenx" and "--tensor-parallel-sizes" match neither spelling, while
  // the "-tp" and "=2" forms do.
  const std::vector<Case> cases = {
      {{}, std::nullopt, false},
      {{"--max-model-len", "8192"}, 8192, false},
      {{"--max-model-len=4096", "--max-model-len", "192000"}, 192000, false},
      {{"--max-model-len", "32k"}, 32000, false},
      {{"--max-model-len", "32K"}, 32768, false},
      {{"--max-model-len", "1.5m"}, 1500000, false},
      {{"--max-model-len", "auto"}, std::nullopt, false},
      {{"--max-model-len", "-1"}, std::nullopt, false},
      {{"--max-model-len"}, std::nullopt, false},
      {{"--max-model-lenx", "5"}, std::nullopt, false},
      {{"-tp", "2"}, std::nullopt, true},
      {{"--tensor-parallel-size=2"}, std::nullopt, true},
      {{"--tensor-parallel-sizes", "2"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The words joined with blanks, shown when a case fails.
    for (const std::string& w : c.words) shown += w + " ";
    EXPECT_EQ(requested_max_model_len(c.words), c.len) << shown;
    EXPECT_EQ(sets_tensor_parallel_size(c.words), c.tp) << shown;
  }
}

TEST(LaunchPlan, ContextLengthFromConfig) {
  struct Case {
    std::string config;
    std::optional<uint64_t> context;
  };
  // max_position_embeddings wins at the top level, 32768.0 reads as 32768, and a top-level value
  // beats text_config. A quoted "8192", -5, a null text_config, cut-short or empty text and an
  // array give nothing. A 0 lets max_sequence_length 77 through.
  const std::vector<Case> cases = {
      {R"({"max_position_embeddings": 8192})", 8192},
      {R"({"max_sequence_length": 2048, "max_position_embeddings": 4096})", 4096},
      {R"({"max_sequence_length": 2048})", 2048},
      {R"({"max_position_embeddings": 32768.0})", 32768},
      {R"({"model_type": "gemma3", "text_config": {"max_position_embeddings": 131072}})", 131072},
      {R"({"max_position_embeddings": 1024, "text_config": {"max_position_embeddings": 131072}})", 1024},
      {R"({"max_position_embeddings": "8192"})", std::nullopt},
      {R"({"max_position_embeddings": 0, "max_sequence_length": 77})", 77},
      {R"({"max_position_embeddings": -5})", std::nullopt},
      {R"({"text_config": null})", std::nullopt},
      {R"({"max_position_embeddings": 81)", std::nullopt},  // cut short
      {"", std::nullopt},
      {"[8192]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(model_context_length(c.config), c.context) << c.config;

  // The refusal names both numbers; equal sizes or an unknown side give none.
  EXPECT_EQ(context_refusal(192000, 8192), "--max-model-len 192000 is more than this model's context (8192). "
                                           "Set 8192 or less in its launch settings.");
  EXPECT_EQ(context_refusal(8192, 8192), std::nullopt);
  EXPECT_EQ(context_refusal(std::nullopt, 8192), std::nullopt);
  EXPECT_EQ(context_refusal(192000, std::nullopt), std::nullopt);
}

TEST(LaunchPlan, LaunchCheckOutput) {
  struct Case {
    std::string output;
    bool folder, image;
    std::optional<uint64_t> context;
    bool custom_code = false;
  };
  // Markers count only with their newline, and auto_map sets custom_code without a context. The
  // last case puts the image marker inside the config text, where it is ignored.
  const std::vector<Case> cases = {
      {"", false, false, std::nullopt},
      {"__LVX_FOLDER__\n", true, false, std::nullopt},
      {"__LVX_FOLDER__\n__LVX_IMAGE__\n", true, true, std::nullopt},
      {"__LVX_FOLDER__\n__LVX_CONFIG__\n{\"max_position_embeddings\": 8192}", true, false, 8192},
      {"__LVX_FOLDER__\n__LVX_CONFIG__\n{\"auto_map\": {\"AutoModel\": \"modeling_x.X\"}}", true, false,
       std::nullopt, true},
      // A config that mentions the markers cannot fake them.
      {"__LVX_FOLDER__\n__LVX_CONFIG__\n{\"x\": \"__LVX_IMAGE__\\n\"}", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    LaunchCheck check = parse_launch_check(c.output);
    EXPECT_EQ(check.folder_found, c.folder) << c.output;
    EXPECT_EQ(check.image_present, c.image) << c.output;
    EXPECT_EQ(check.context, c.context) << c.output;
    EXPECT_EQ(check.custom_code, c.custom_code) << c.output;
  }
}

// Recorded shapes of `docker pull` output: plain (no terminal) and under a
// terminal, where progress lines are redrawn with control sequences.
TEST(LaunchPlan, PullProgressFromPlainAndTerminalOutput) {
  // The first line's "cu130-nightly" is not a hex id, so only the three hex ids count as layers.
  // aaaa…'s "Already exists" and bbbb…'s "Pull complete" make two done.
  const std::string plain =
      "cu130-nightly: Pulling from vllm/vllm-openai\n"
      "aaaaaaaaaaaa: Already exists\n"
      "bbbbbbbbbbbb: Pulling fs layer\n"
      "cccccccccccc: Pulling fs layer\n"
      "bbbbbbbbbbbb: Waiting\n"
      "bbbbbbbbbbbb: Verifying Checksum\n"
      "bbbbbbbbbbbb: Download complete\n"
      "bbbbbbbbbbbb: Pull complete\n";
  PullProgressReader reader("vllm/vllm-openai:cu130-nightly");
  // Fed in pieces that split lines.
  for (size_t i = 0; i < plain.size(); i += 7) reader.feed(plain.substr(i, 7));
  EXPECT_EQ(reader.progress().layers_total, 3);
  EXPECT_EQ(reader.progress().layers_done, 2);
  EXPECT_EQ(reader.progress().last_line, "bbbbbbbbbbbb: Pull complete");

  // Each redraw is framed by cursor moves. cccc… gets two Downloading lines and keeps the last
  // (625MB of 1.25GB). dddd… is a new fourth layer at 512kB of 2MB, so done bytes are 625000000 +
  // 512000.
  const std::string terminal =
      "\x1b[1A\x1b[2K\rcccccccccccc: Downloading [==>        ]  12.5MB/1.25GB\r\x1b[1B"
      "\x1b[2A\x1b[2K\rdddddddddddd: Downloading [=====>     ]  512kB/2MB\r\x1b[2B"
      "\x1b[1A\x1b[2K\rcccccccccccc: Downloading [=====>     ]  625MB/1.25GB\r\x1b[1B";
  reader.feed(terminal);
  EXPECT_EQ(reader.progress().layers_total, 4);
  EXPECT_EQ(reader.progress().bytes_total, 1250000000u + 2000000u);
  EXPECT_EQ(reader.progress().bytes_done, 625000000u + 512000u);
  // "Pull complete" fills dddd…'s current to its 2000000 total and makes it the third done layer.
  reader.feed("\x1b[2K\rdddddddddddd: Pull complete\r\n");
  EXPECT_EQ(reader.progress().bytes_done, 625000000u + 2000000u);
  EXPECT_EQ(reader.progress().layers_done, 3);

  // Output that is not Docker's neither breaks nor grows the reader.
  reader.feed(std::string(100000, 'x') + "\n" + std::string(3000, '\x1b'));
  EXPECT_EQ(reader.progress().layers_total, 4);
}

TEST(LaunchPlan, PullFailureTextIsDockersOwn) {
  struct Case {
    std::string output, text;
  };
  // The first error is only trimmed of "\r\n". In the second, the "[=>" bar and the per-layer
  // status are dropped and carriage returns become line breaks. The third passes unchanged.
  const std::vector<Case> cases = {
      {"Error response from daemon: Get \"https://127.0.0.1:9/v2/\": dial tcp 127.0.0.1:9: connect: connection "
       "refused\r\n",
       "Error response from daemon: Get \"https://127.0.0.1:9/v2/\": dial tcp 127.0.0.1:9: connect: connection "
       "refused"},
      {"latest: Pulling from x/y\r\n\x1b[1A\x1b[2Kaaaaaaaaaaaa: Downloading [=>   ]  1MB/2MB\r\x1b[1B"
       "\x1b[2Kaaaaaaaaaaaa: Pulling fs layer\r\nerror pulling image configuration: unexpected EOF\r\n",
       "latest: Pulling from x/y\nerror pulling image configuration: unexpected EOF"},
      {"invalid reference format\n", "invalid reference format"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_pull_output(c.output), c.text);
}

}  // namespace
}  // namespace lumivex

namespace lumivex {
namespace {

TEST(LaunchPlan, AnOptionSetInTheArgumentsReplacesEverySpellingOfIt) {
  struct Case {
    std::string args, name, value, expected;
  };
  // Underscore and "=" spellings, the short -tp and repeated options are dropped, and an empty
  // value appends a bare flag. In "--dtype --x" the next word starts with '-' and so stays. 'a b'
  // and the chat template need quoting when joined.
  const std::vector<Case> cases = {
      {"", "--max-model-len", "49984", "--max-model-len 49984"},
      {"--max-model-len 131072 --x", "--max-model-len", "49984", "--x --max-model-len 49984"},
      {"--max_model_len=131072\n--y 'a b'", "--max-model-len", "8192", "--y 'a b' --max-model-len 8192"},
      {"-tp 8 --dtype auto", "--tensor-parallel-size", "4", "--dtype auto --tensor-parallel-size 4"},
      {"--tensor-parallel-size=8", "--tensor-parallel-size", "2", "--tensor-parallel-size 2"},
      {"--enforce-eager --x 1", "--enforce-eager", "", "--x 1 --enforce-eager"},
      {"--dtype --x", "--dtype", "half", "--x --dtype half"},  // no value given: nothing else dropped
      {"--chat-template 'it'\\''s' --z", "--trust-remote-code", "", "--chat-template 'it'\\''s' --z --trust-remote-code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result<std::vector<std::string>> words = split_shell_words(c.args);
    ASSERT_TRUE(words.has_value());
    const std::string text = join_shell_words(with_option(*words, c.name, c.value));
    EXPECT_EQ(text, c.expected);
    // The text reads back to the same words.
    EXPECT_EQ(split_shell_words(text).value(), with_option(*words, c.name, c.value));
  }
}

}  // namespace
}  // namespace lumivex
