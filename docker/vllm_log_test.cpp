#include "docker/vllm_log.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

// The wrapper that ends every engine start-up failure of newer vLLM versions.
const std::string kWrapper =
    "(EngineCore_DP0 pid=312) ERROR 12-17 02:31:07 [core.py:708] EngineCore failed to start.\n"
    "(APIServer pid=1) Traceback (most recent call last):\n"
    "(APIServer pid=1)   File \"/usr/local/bin/vllm\", line 10, in <module>\n"
    "(APIServer pid=1) RuntimeError: Engine core initialization failed. See root cause above. "
    "Failed core proc(s): {}\n";

TEST(VllmLog, FindsTheRootCauseAndItsHint) {
  struct Case {
    std::string what;
    std::string log;
    std::string cause;     // expected to be contained in the cause
    std::string hint_has;  // expected to be contained in the hint
  };
  const std::vector<Case> cases = {
      {"context longer than the model",
       "(EngineCore_DP0 pid=312) ValueError: User-specified max_model_len (131072) is greater than the derived "
       "max_model_len (max_position_embeddings=32768 or model_max_length=None in model's config.json).\n" +
           kWrapper,
       "ValueError: User-specified max_model_len (131072)", "at most 32768 tokens"},
      {"KV cache too small",
       "(EngineCore_DP0 pid=312) ValueError: To serve at least one request with the models's max seq len "
       "(32768), (4.00 GiB KV cache is needed, which is larger than the available KV cache memory (1.2 GiB). "
       "Based on the available memory, the estimated maximum model length is 9824. Try increasing "
       "`gpu_memory_utilization` or decreasing `max_model_len` when initializing the engine.\n" +
           kWrapper,
       "estimated maximum model length is 9824", "--max-model-len to 9824 or less"},
      {"KV cache too small, older wording",
       "ValueError: The model's max seq len (32768) is larger than the maximum number of tokens that can be "
       "stored in KV cache (20016). Try increasing `gpu_memory_utilization` or decreasing `max_model_len`\n",
       "(20016)", "only 20016 tokens"},
      {"no cache blocks",
       "ERROR 12-17 02:31:07 [core.py:700] ValueError: No available memory for the cache blocks. Try increasing "
       "`gpu_memory_utilization` when initializing the engine.\n" +
           kWrapper,
       "No available memory for the cache blocks", "raise --gpu-memory-utilization"},
      {"GPU held by another process",
       "(EngineCore_DP0 pid=99) ValueError: Free memory on device (10.2/79.19 GiB) on startup is less than "
       "desired GPU memory utilization (0.9, 71.27 GiB). Decrease GPU memory utilization or reduce GPU memory "
       "used by other processes.\n" +
           kWrapper,
       "Free memory on device (10.2/79.19 GiB)", "Another process"},
      {"CUDA out of memory",
       "torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB. GPU 0 has a total capacity of "
       "23.64 GiB of which 1.1 GiB is free.\n" +
           kWrapper,
       "torch.OutOfMemoryError: CUDA out of memory", "ran out of memory"},
      {"shared memory for NCCL",
       "(Worker_TP1 pid=400) misc/shmutils.cc:72 NCCL WARN Error: failed to extend /dev/shm/nccl-Xq1 to 9637892 "
       "bytes\n"
       "(Worker_TP1 pid=400) proxy.cc:1487 NCCL WARN Error while creating shared memory segment "
       "/dev/shm/nccl-Xq1 (size 9637888)\n"
       "(Worker_TP1 pid=400) RuntimeError: NCCL error: unhandled system error (run with NCCL_DEBUG=INFO for "
       "details), NCCL version 2.21.5\nncclSystemError: System call (e.g. socket, malloc) or external library "
       "call failed or device error.\n" +
           kWrapper,
       "Error while creating shared memory segment", "--ipc=host"},
      {"NCCL error alone", "RuntimeError: NCCL error: unhandled system error\n", "NCCL error", "--ipc=host"},
      {"port taken (Docker's start error)",
       "Error response from daemon: driver failed programming external connectivity on endpoint vllm-qwen: Bind "
       "for 0.0.0.0:8001 failed: port is already allocated\n",
       "port is already allocated", "host port is taken"},
      {"colour codes around the message",
       "\x1b[1;31mERROR\x1b[0m torch.OutOfMemoryError: CUDA out of memory.\x1b[0m\n", "ERROR torch.OutOfMemoryError",
       "ran out of memory"},
      {"CRLF lines", "ValueError: No available memory for the cache blocks.\r\nRuntimeError: Engine core "
                     "initialization failed. See root cause above.\r\n",
       "ValueError: No available memory for the cache blocks.", "raise --gpu-memory-utilization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogDiagnosis found = diagnose_vllm_log(c.log);
    EXPECT_NE(found.cause.find(c.cause), std::string::npos) << found.cause;
    EXPECT_EQ(found.cause.find("pid="), std::string::npos) << found.cause;
    EXPECT_EQ(found.cause.find("Engine core initialization failed"), std::string::npos) << found.cause;
    ASSERT_TRUE(found.hint.has_value());
    EXPECT_NE(found.hint->find(c.hint_has), std::string::npos) << *found.hint;
  }
}

TEST(VllmLog, UnknownFailuresGiveTheLastErrorLineAndNoHint) {
  struct Case {
    std::string what;
    std::string log;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"wrapper skipped", "INFO starting\nOSError: /model does not appear to have a file named config.json.\n" +
                              kWrapper,
       "OSError: /model does not appear to have a file named config.json."},
      {"no error line: last line", "INFO 12-17 [api_server.py:1] vLLM API server version 0.10.1\n\n  \n",
       "vLLM API server version 0.10.1"},
      {"empty", "", ""},
      {"only blank lines", "\n\r\n \t\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(diagnose_vllm_log(c.log), (LogDiagnosis{c.cause, std::nullopt}));
  }
}

TEST(VllmLog, TheMoreSpecificCauseWins) {
  // An out-of-memory traceback printed while vLLM tried to allocate the cache.
  LogDiagnosis found = diagnose_vllm_log(
      "torch.OutOfMemoryError: CUDA out of memory.\nValueError: No available memory for the cache blocks.\n");
  ASSERT_TRUE(found.hint.has_value());
  EXPECT_NE(found.hint->find("KV cache"), std::string::npos) << *found.hint;
}

TEST(VllmLog, PlainLineRemovesControlsAndPrefixes) {
  struct Case {
    std::string line;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"(APIServer pid=1) INFO Started", "INFO Started"},
      {"  (EngineCore_DP0 pid=312)   x", "x"},
      {"(not a prefix) x", "(not a prefix) x"},
      {"(pid=) x", "(pid=) x"},
      {"(A pid=12x) y", "(A pid=12x) y"},
      {"\x1b[32mINFO\x1b[0m ok", "INFO ok"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]8;;http://x\x1b\\link", "link"},
      {"a\x1b[", "a"},
      {"\x1b", ""},
      {"bell\x07 and\tTab\x7f", "bell and\tTab"},
      {"<b>bold</b>", "<b>bold</b>"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_log_line(c.line), c.plain) << c.line;
}

TEST(VllmLog, LongLinesAndLongLogsStayCheap) {
  // One 8 MB line holding the message past the scanned part, and a million short lines.
  std::string huge(8u << 20, 'x');
  LogDiagnosis found = diagnose_vllm_log(huge + " CUDA out of memory\n");
  EXPECT_FALSE(found.hint.has_value());
  EXPECT_LE(found.cause.size(), 304u);
  std::string many;
  for (int i = 0; i < 1000000; ++i) many += "ERROR e\n";
  many += "port is already allocated";
  EXPECT_TRUE(diagnose_vllm_log(many).hint.has_value());
}

}  // namespace
}  // namespace lumivex
