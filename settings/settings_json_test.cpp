/*
 * Table-driven tests for reading and writing the settings text, for `validate_settings`,
 * `normalize_selection`, `launch_settings_for` and `normalize_hub_endpoint`. Refused texts are
 * checked only by a substring of the error, so a message may grow without breaking them. Accepted
 * texts are checked by a lambda per case. The writer is checked byte for byte and by round trips:
 * what `settings_file_text` writes must parse back to an equal record and, where no optional key
 * is set, write back to the same bytes.
 */
#include "settings/settings_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/uuid.h"

namespace lumivex {
namespace {

// Already in the hyphenated lower-case form the reader produces, so parsed ids can be compared
// with it directly.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A second, different id, for a second server, a per-model entry on another server, or a selection
// that names no listed server.
constexpr const char* kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A settings text with one local server; `server_extra` and `top_extra` are
// spliced in as further members.
std::string text_with(const std::string& server_extra = "", const std::string& top_extra = "") {
  // Both extras must start with a comma. For example, `text_with(",\"port\":1")` gives
  // {"servers":[{"id":"<kId>","name":"a","kind":"local","port":1}]}.
  return std::string(R"({"servers":[{"id":")") + kId + R"(","name":"a","kind":"local")" + server_extra + "}]" +
         top_extra + "}";
}

// Each text must be refused, and the error must contain the case's fault. Duplicates are caught at
// any depth, since the third case repeats a key two objects down.
TEST(SettingsJson, RefusesEveryBrokenReadingRule) {
  struct Case {
    std::string text;
    // Matched as a substring, so "servers[0].port must be an integer" also covers the longer "...
    // from 0 to 65535" form shown in the 70000 case.
    std::string fault;  // part of the error text
  };
  // 18446744073709551616 is one past the largest 64-bit unsigned value, so it checks that an
  // overflowing number is refused rather than wrapped. Null is refused for hostname, vllm and
  // reuseSshConnections. Kind is matched case-sensitively. Any text after the object, even a
  // second object or a comment line, is invalid JSON. So are a lone surrogate escape and a raw
  // byte that is not UTF-8.
  const std::vector<Case> cases = {
      {R"({"servers":[],"servers":[]})", "\"servers\" is given twice"},
      {text_with(R"(,"name":"b")"), "\"name\" is given twice"},
      {text_with("", R"(,"vllm":{"image":"i","extraArgs":"","portRangeStart":1,"portRangeEnd":2,"gpus":"","gpus":""})"),
       "\"gpus\" is given twice"},
      {text_with(R"(,"port":70000)"), "servers[0].port must be an integer from 0 to 65535"},
      {text_with(R"(,"port":65536)"), "servers[0].port must be an integer"},
      {text_with(R"(,"port":-1)"), "servers[0].port must be an integer"},
      {text_with(R"(,"port":22.0)"), "servers[0].port must be an integer"},
      {text_with(R"(,"port":"22")"), "servers[0].port must be an integer"},
      {text_with(R"(,"port":18446744073709551616)"), "servers[0].port must be an integer"},
      {text_with("", R"(,"mlx":{"pythonPath":"p","port":65536})"), "mlx.port must be an integer"},
      {text_with("", R"(,"vllm":{"image":"i","extraArgs":"","portRangeStart":1,"portRangeEnd":2})"),
       "vllm.gpus is missing"},
      {text_with("", R"(,"mlx":{"pythonPath":"p"})"), "mlx.port is missing"},
      {text_with("", R"(,"vllm":null)"), "vllm must be an object"},
      {text_with(R"(,"hostname":null)"), "servers[0].hostname must be a text"},
      {text_with(R"(,"username":5)"), "servers[0].username must be a text"},
      {R"({"servers":[{"id":")" + std::string(kId) + R"(","name":"a","kind":"Local"}]})", "servers[0].kind must be"},
      {R"({"servers":[{"name":"a","kind":"local"}]})", "servers[0].id is missing"},
      {R"({"servers":[{"id":")" + std::string(kId) + R"(","kind":"local"}]})", "servers[0].name is missing"},
      {R"({"servers":[{"id":")" + std::string(kId) + R"(","name":"a"}]})", "servers[0].kind is missing"},
      {R"({"servers":[{"id":"not-a-uuid","name":"a","kind":"local"}]})", "servers[0].id is not a UUID"},
      {R"({"servers":[{"id":7,"name":"a","kind":"local"}]})", "servers[0].id must be a text"},
      {R"({"servers":["x"]})", "servers[0] must be an object"},
      {text_with("", R"(,"selectedServerId":"0f8fad5b")"), "selectedServerId is not a UUID"},
      {text_with("", R"(,"selectedServerId":1)"), "selectedServerId must be a text"},
      {R"({"selectedServerId":null})", "servers is missing"},
      {R"({"servers":{}})", "servers must be a list"},
      {text_with() + " x", "not valid JSON"},
      {text_with() + text_with(), "not valid JSON"},
      {text_with() + "\n// note", "not valid JSON"},
      {"[]", "must be an object"},
      {"null", "must be an object"},
      {"", "not valid JSON"},
      {text_with(R"(,"username":"\ud800")"), "not valid JSON"},
      {text_with(",\"username\":\"\xff\""), "not valid JSON"},
      {"{\"servers\":[]", "not valid JSON"},
      {text_with("", R"(,"modelSettings":{})"), "modelSettings must be a list"},
      {text_with("", R"(,"modelSettings":["x"])"), "modelSettings[0] must be an object"},
      {text_with("", R"(,"modelSettings":[{"model":"m"}])"), "modelSettings[0].serverId is missing"},
      {text_with("", R"(,"modelSettings":[{"serverId":"nope","model":"m"}])"), "modelSettings[0].serverId is not a UUID"},
      {text_with("", std::string(R"(,"modelSettings":[{"serverId":")") + kId + R"("}])"),
       "modelSettings[0].model is missing"},
      {text_with("", std::string(R"(,"modelSettings":[{"serverId":")") + kId + R"(","model":"m","extraArgs":1}])"),
       "modelSettings[0].extraArgs must be a text or null"},
      {text_with("", std::string(R"(,"modelSettings":[{"serverId":")") + kId + R"(","model":"m","gpus":[0]}])"),
       "modelSettings[0].gpus must be a text or null"},
      {text_with("", std::string(R"(,"modelSettings":[{"serverId":")") + kId +
                         R"(","model":"m","trustRemoteCode":"yes"}])"),
       "modelSettings[0].trustRemoteCode must be true, false or null"},
      {text_with("", R"(,"reuseSshConnections":"false")"), "reuseSshConnections must be true or false"},
      {text_with("", R"(,"reuseSshConnections":0)"), "reuseSshConnections must be true or false"},
      {text_with("", R"(,"reuseSshConnections":null)"), "reuseSshConnections must be true or false"},
      {text_with("", R"(,"hubEndpoint":1)"), "hubEndpoint must be a text"},
      {text_with("", R"(,"hubEndpoint":"ftp://mirror")"), "hubEndpoint must be an http or https address"},
  };
  // ASSERT_FALSE ends the whole test at the first text that parses, printing that text.
  for (const Case& c : cases) {
    Result<Settings> parsed = parse_settings_text(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_NE(parsed.error().find(c.fault), std::string::npos) << c.text << "\n  error: " << parsed.error();
  }
}

// Optional keys may be missing or, where the reader allows it, null, and each gets a fixed
// default.
TEST(SettingsJson, ReadsValidObjectsAndFillsWhatMayBeMissing) {
  struct Case {
    std::string text;
    std::function<void(const Settings&)> check;
  };
  // Among the later cases, reuseSshConnections is true when absent. hubEndpoint loses its trailing
  // slash, and both the public hub's address and null read as the empty text.
  const std::vector<Case> cases = {
      {text_with(),
       [](const Settings& s) {
         // A missing optional server field comes out as port 22 and empty texts. Missing vllm and
         // mlx objects take the defaults from settings.h.
         ASSERT_EQ(s.servers.size(), 1u);
         EXPECT_EQ(s.servers[0], (Server{kId, "a", "local", "", 22, "", "", ""}));
         EXPECT_EQ(s.selectedServerId, std::nullopt);
         EXPECT_EQ(s.vllm, default_vllm_settings());
         EXPECT_EQ(s.mlx, default_mlx_settings());
       }},
      {text_with("", R"(,"selectedServerId":null)"),
       [](const Settings& s) { EXPECT_EQ(s.selectedServerId, std::nullopt); }},
      {text_with("", std::string(R"(,"selectedServerId":")") + kId2 + "\""),
       [](const Settings& s) { EXPECT_EQ(s.selectedServerId, kId2); }},  // names no server: kept as read
      {text_with(R"(,"port":0,"hostname":" h ")"),
       [](const Settings& s) {
         // Reading accepts port 0 and a padded hostname unchanged. Refusing them is left to
         // `validate_settings`, which rejects port 0 for a remote server.
         EXPECT_EQ(s.servers[0].port, 0);
         EXPECT_EQ(s.servers[0].hostname, " h ");
       }},
      {text_with(R"(,"port":65535)"), [](const Settings& s) { EXPECT_EQ(s.servers[0].port, 65535); }},
      {text_with(R"(,"extra":{"deep":[1,2]})",
                 R"(,"theme":"dark","vllm":{"image":"i","extraArgs":"x","portRangeStart":1,"portRangeEnd":2,"gpus":"","more":1})"),
       [](const Settings& s) {
         // Unknown keys are dropped at every level, while a present vllm object is taken as given
         // and the absent mlx one gets its default.
         EXPECT_EQ(s.vllm, (VllmSettings{"i", "x", 1, 2, ""}));
         EXPECT_EQ(s.mlx, default_mlx_settings());
         // Since unknown keys are dropped on reading, writing the record back cannot bring them
         // back.
         Json written = settings_to_json(s);
         EXPECT_FALSE(written.contains("theme"));
         EXPECT_FALSE(written["servers"][0].contains("extra"));
         EXPECT_FALSE(written["vllm"].contains("more"));
       }},
      {text_with(R"(,"username":"B\u00fcro \"GPU\"\n✓")"),
       [](const Settings& s) { EXPECT_EQ(s.servers[0].username, "Büro \"GPU\"\n✓"); }},
      {" \n\t" + text_with() + " \r\n\t ", [](const Settings& s) { EXPECT_EQ(s.servers.size(), 1u); }},
      {R"({"servers":[]})", [](const Settings& s) { EXPECT_TRUE(s.servers.empty()); }},
      {text_with("", R"(,"modelSettings":null)"), [](const Settings& s) { EXPECT_TRUE(s.modelSettings.empty()); }},
      {text_with("", std::string(R"(,"modelSettings":[{"serverId":")") + "0F8FAD5BD9CB469FA16570867728950E" +
                         R"(","model":"Qwen","gpus":"0,1"},{"serverId":")" + kId2 +
                         R"(","model":"Qwen","extraArgs":"--x","gpus":null}])"),
       [](const Settings& s) {
         // The upper-case, unhyphenated serverId is normalised to kId. An absent extraArgs and a
         // null gpus both read as nullopt.
         ASSERT_EQ(s.modelSettings.size(), 2u);
         EXPECT_EQ(s.modelSettings[0], (ModelLaunchSettings{kId, "Qwen", std::nullopt, "0,1"}));
         EXPECT_EQ(s.modelSettings[1], (ModelLaunchSettings{kId2, "Qwen", "--x", std::nullopt}));
       }},
      {text_with("", std::string(R"(,"modelSettings":[{"serverId":")") + kId +
                         R"(","model":"Kimi","trustRemoteCode":true},{"serverId":")" + kId +
                         R"(","model":"Qwen","trustRemoteCode":null}])"),
       [](const Settings& s) {
         ASSERT_EQ(s.modelSettings.size(), 2u);
         // `trustRemoteCode` is read as true, false or null, and only a set value is written: the
         // null entry gets no key at all, unlike extraArgs and gpus, which are written as null.
         EXPECT_EQ(s.modelSettings[0], (ModelLaunchSettings{kId, "Kimi", std::nullopt, std::nullopt, true}));
         EXPECT_EQ(s.modelSettings[1].trustRemoteCode, std::nullopt);
         const Json written = settings_to_json(s);
         EXPECT_EQ(written["modelSettings"][0]["trustRemoteCode"], true);
         EXPECT_FALSE(written["modelSettings"][1].contains("trustRemoteCode"));
       }},
      {text_with(), [](const Settings& s) { EXPECT_TRUE(s.reuseSshConnections); }},
      {text_with("", R"(,"reuseSshConnections":false)"),
       [](const Settings& s) { EXPECT_FALSE(s.reuseSshConnections); }},
      {text_with("", R"(,"reuseSshConnections":true)"),
       [](const Settings& s) { EXPECT_TRUE(s.reuseSshConnections); }},
      {text_with("", R"(,"hubEndpoint":"http://127.0.0.1:8123/")"),
       [](const Settings& s) { EXPECT_EQ(s.hubEndpoint, "http://127.0.0.1:8123"); }},
      {text_with("", R"(,"hubEndpoint":"https://huggingface.co/")"),
       [](const Settings& s) { EXPECT_EQ(s.hubEndpoint, ""); }},
      {text_with("", R"(,"hubEndpoint":null)"), [](const Settings& s) { EXPECT_EQ(s.hubEndpoint, ""); }},
  };
  // SCOPED_TRACE comes after the parse assertion so that every failure inside the check names its
  // text.
  for (const Case& c : cases) {
    Result<Settings> parsed = parse_settings_text(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << "\n  error: " << parsed.error();
    SCOPED_TRACE(c.text);
    // An ASSERT inside a check lambda returns only from that lambda, so the loop goes on to the
    // next case.
    c.check(*parsed);
  }
}

// Every form listed is read as the same id, both as a server id and as the selection, and is
// written hyphenated lower-case.
TEST(SettingsJson, AcceptsEveryUuidFormAndWritesItHyphenatedLowerCase) {
  const std::string expected = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Covers lower and upper case, no hyphens, braces, and a urn:uuid: prefix with mixed case.
  for (std::string form : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950E"}) {
    std::string text = R"({"servers":[{"id":")" + form + R"(","name":"a","kind":"local"}],"selectedServerId":")" +
                       form + R"("})";
    Result<Settings> parsed = parse_settings_text(text);
    ASSERT_TRUE(parsed.has_value()) << form << ": " << parsed.error();
    EXPECT_EQ(parsed->servers[0].id, expected) << form;
    EXPECT_EQ(parsed->selectedServerId, expected) << form;
    EXPECT_EQ(settings_to_json(*parsed)["servers"][0]["id"], expected);
  }
}

// A remote server whose name holds quotes and non-ASCII text, so the writer's escaping is
// exercised. The record has no per-model settings and leaves hubEndpoint and reuseSshConnections
// at their defaults.
Settings sample_settings() {
  Settings s;
  s.servers.push_back(Server{kId, "Büro \"GPU\" ✓", "remote", "gpu.example", 2222, "ai", "~/.ssh/id", "/srv/m"});
  s.selectedServerId = kId;
  s.vllm = VllmSettings{"img", "", 8000, 8100, ""};
  s.mlx = MlxSettings{"py", 8080};
  return s;
}

// The expected text shows the fixed key order, two-space indentation and quotes escaped while
// non-ASCII stays raw. It also shows no newline at the end, and no modelSettings,
// reuseSshConnections or hubEndpoint key while these are empty or default.
TEST(SettingsJson, WritesTheFileTextByteForByte) {
  const std::string expected =
      "{\n"
      "  \"servers\": [\n"
      "    {\n"
      "      \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
      "      \"name\": \"Büro \\\"GPU\\\" ✓\",\n"
      "      \"kind\": \"remote\",\n"
      "      \"hostname\": \"gpu.example\",\n"
      "      \"port\": 2222,\n"
      "      \"username\": \"ai\",\n"
      "      \"sshKeyPath\": \"~/.ssh/id\",\n"
      "      \"modelsDirectory\": \"/srv/m\"\n"
      "    }\n"
      "  ],\n"
      "  \"selectedServerId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
      "  \"vllm\": {\n"
      "    \"image\": \"img\",\n"
      "    \"extraArgs\": \"\",\n"
      "    \"portRangeStart\": 8000,\n"
      "    \"portRangeEnd\": 8100,\n"
      "    \"gpus\": \"\"\n"
      "  },\n"
      "  \"mlx\": {\n"
      "    \"pythonPath\": \"py\",\n"
      "    \"port\": 8080\n"
      "  }\n"
      "}";
  EXPECT_EQ(settings_file_text(sample_settings()), expected);

  // With no servers and no selection, the list is written as "[]" and the selection as null, and
  // the rest keeps its place.
  Settings empty = sample_settings();
  empty.servers.clear();
  empty.selectedServerId.reset();
  const std::string head = "{\n  \"servers\": [],\n  \"selectedServerId\": null,\n  \"vllm\": {\n";
  EXPECT_EQ(settings_file_text(empty).substr(0, head.size()), head);

  // What is written reads back as the same record, and a record without
  // per-model settings writes back to the very same bytes.
  Result<Settings> again = parse_settings_text(expected);
  // Reading the exact expected text must give back the sample record, and writing that record must
  // reproduce the same bytes.
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, sample_settings());
  EXPECT_EQ(settings_file_text(*again), expected);

  // Connection reuse is stored only when off, as the last key.
  Settings no_reuse = sample_settings();
  // Set to false, the flag appears as one more key after "mlx", so the tail compares the last
  // lines of the text.
  no_reuse.reuseSshConnections = false;
  const std::string tail = "    \"port\": 8080\n  },\n  \"reuseSshConnections\": false\n}";
  const std::string written = settings_file_text(no_reuse);
  ASSERT_GE(written.size(), tail.size());
  EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
  Result<Settings> off = parse_settings_text(written);
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_EQ(*off, no_reuse);
  // A file that says "true" outright reads as the default and is written without the key.
  Result<Settings> on = parse_settings_text(expected.substr(0, expected.size() - 2) + ",\n  \"reuseSshConnections\": true\n}");
  // substr(0, size - 2) removes the final "\n}" so the key can be appended. A stored true equals
  // the default and vanishes on the next write.
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_EQ(settings_file_text(*on), expected);

  // Per-model settings follow "mlx", keys in their fixed order, null for
  // "use the global value".
  Settings with_models = sample_settings();
  // The first extraArgs holds a newline and quotes, so the expected text shows the newline written
  // as the two characters \n.
  with_models.modelSettings = {{kId, "Qwen", "--max-model-len 8192\n--x 'a b'", std::nullopt},
                               {kId2, "Llama", std::nullopt, "0,1"}};
  // Both missing values in the entries below are written as null, each entry keeping the key order
  // serverId, model, extraArgs, gpus.
  const std::string models_tail =
      "  \"mlx\": {\n"
      "    \"pythonPath\": \"py\",\n"
      "    \"port\": 8080\n"
      "  },\n"
      "  \"modelSettings\": [\n"
      "    {\n"
      "      \"serverId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
      "      \"model\": \"Qwen\",\n"
      "      \"extraArgs\": \"--max-model-len 8192\\n--x 'a b'\",\n"
      "      \"gpus\": null\n"
      "    },\n"
      "    {\n"
      "      \"serverId\": \"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\n"
      "      \"model\": \"Llama\",\n"
      "      \"extraArgs\": null,\n"
      "      \"gpus\": \"0,1\"\n"
      "    }\n"
      "  ]\n"
      "}";
  const std::string models_written = settings_file_text(with_models);
  ASSERT_GE(models_written.size(), models_tail.size());
  EXPECT_EQ(models_written.substr(models_written.size() - models_tail.size()), models_tail);
  Result<Settings> models_again = parse_settings_text(models_written);
  ASSERT_TRUE(models_again.has_value()) << models_again.error();
  EXPECT_EQ(*models_again, with_models);
}

// A file as the application wrote it before per-model settings existed (the
// defaults of a first start then, which forced --trust-remote-code and
// --max-model-len 192000) loads and writes back byte for byte, keeping them.
TEST(SettingsJson, AFileFromBeforePerModelSettingsWritesBackUnchanged) {
  // These arguments include --trust-remote-code and --max-model-len 192000, which today's defaults
  // lack. Loading must leave a stored value alone rather than replace it with the current default.
  const std::string old_args =
      "--tensor-parallel-size 1 --trust-remote-code --gpu-memory-utilization 0.70 --max-model-len 192000 "
      "--max-num-seqs 3 --max-num-batched-tokens 4096 --kv-cache-dtype fp8 --enable-prefix-caching";
  const std::string old_text =
      std::string("{\n  \"servers\": [\n    {\n      \"id\": \"") + kId +
      "\",\n      \"name\": \"This Computer\",\n      \"kind\": \"local\",\n      \"hostname\": \"\",\n"
      "      \"port\": 22,\n      \"username\": \"\",\n      \"sshKeyPath\": \"\",\n"
      "      \"modelsDirectory\": \"~/models\"\n    }\n  ],\n  \"selectedServerId\": \"" + kId +
      "\",\n  \"vllm\": {\n    \"image\": \"vllm/vllm-openai:cu130-nightly\",\n    \"extraArgs\": \"" +
      old_args +
      "\",\n    \"portRangeStart\": 8000,\n    \"portRangeEnd\": 8100,\n    \"gpus\": \"all\"\n  },\n"
      "  \"mlx\": {\n    \"pythonPath\": \"~/mlx-env/bin/python\",\n    \"port\": 8080\n  }\n}";
  Result<Settings> loaded = parse_settings_text(old_text);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->modelSettings.empty());
  EXPECT_EQ(loaded->vllm.extraArgs, old_args);
  // Byte-identical output shows that reading adds no keys to such a file: no modelSettings, no
  // reuseSshConnections, no hubEndpoint.
  EXPECT_EQ(settings_file_text(*loaded), old_text);
}

// `launch_settings_for` starts from the global vLLM settings and overrides each field separately
// with the first entry whose server id and model both match exactly.
TEST(SettingsJson, PerModelValuesWinOnlyForTheirServerAndFolder) {
  Settings s = sample_settings();
  s.vllm.extraArgs = "--global";
  s.vllm.gpus = "all";
  // The third entry repeats (kId, "Qwen"), and the case below shows that the first entry wins.
  s.modelSettings = {{kId, "Qwen", "--mine", std::nullopt},
                     {kId, "Llama", std::nullopt, "1"},
                     {kId, "Qwen", "--second entry is ignored", "3"}};
  struct Case {
    std::string server, model, args, gpus;
  };
  // Tracing the cases: (kId, "Qwen") takes "--mine" from the first entry, while its nullopt gpus
  // falls back to "all". (kId, "Llama") keeps "--global" and takes gpus "1". kId2 has no entry,
  // and "qwen" does not match "Qwen", so both get the globals.
  for (const Case& c : std::vector<Case>{{kId, "Qwen", "--mine", "all"},
                                         {kId, "Llama", "--global", "1"},
                                         {kId2, "Qwen", "--global", "all"},
                                         {kId, "qwen", "--global", "all"}}) {
    VllmSettings v = launch_settings_for(s, c.server, c.model);
    EXPECT_EQ(v.extraArgs, c.args) << c.server << " " << c.model;
    EXPECT_EQ(v.gpus, c.gpus) << c.server << " " << c.model;
    // The image has no per-model value, so it always comes from the global settings.
    EXPECT_EQ(v.image, "img");
  }
}

// Each call makes a new random id, so the expected Server copies the id instead of fixing it.
TEST(SettingsJson, DefaultsAreOneSelectedLocalServerWithAFreshId) {
  Settings a = default_settings();
  ASSERT_EQ(a.servers.size(), 1u);
  const Server& local = a.servers[0];
  EXPECT_EQ(local, (Server{local.id, "This Computer", "local", "", 22, "", "", "~/models"}));
  EXPECT_EQ(a.selectedServerId, local.id);
  EXPECT_EQ(normalize_uuid(local.id), local.id);
  // In the hyphenated form, index 14 is 8 hex digits + hyphen + 4 + hyphen, and holds the version
  // digit.
  EXPECT_EQ(local.id[14], '4');                                        // version 4
  // Index 19 is 14 + the version group of 4 + a hyphen, and holds the variant digit.
  EXPECT_NE(std::string("89ab").find(local.id[19]), std::string::npos);  // RFC 4122 variant
  EXPECT_NE(default_settings().servers[0].id, local.id);
  // Unlike the older defaults in the test above, these have no --trust-remote-code and no
  // --max-model-len.
  EXPECT_EQ(a.vllm, (VllmSettings{"vllm/vllm-openai:cu130-nightly",
                                  "--tensor-parallel-size 1 --gpu-memory-utilization 0.70 --max-num-seqs 3 "
                                  "--max-num-batched-tokens 4096 --kv-cache-dtype fp8 --enable-prefix-caching",
                                  8000, 8100, "all"}));
  EXPECT_EQ(a.mlx, (MlxSettings{"~/mlx-env/bin/python", 8080}));
}

// Every server built here has the id kId, an empty key path and an empty models directory, and
// port 22 unless one is given.
Server remote(std::string name, std::string hostname, uint16_t port = 22, std::string username = "") {
  return Server{kId, std::move(name), "remote", std::move(hostname), port, std::move(username), "", ""};
}

// The expected messages pin down the order of checks: servers in list order, and for each the
// name, the empty hostname, the port, then the hostname's characters and the username's. The vLLM
// port range comes after all servers. The label is the name as given, or "Server" when it is
// empty.
TEST(SettingsJson, ValidationAnswersTheFirstFailureWithItsLabel) {
  struct Case {
    std::vector<Server> servers;
    std::string error;  // empty: valid
    // Default range 8000–8100 passes, so only the cases that set other values test the range.
    uint16_t range_start = 8000, range_end = 8100;
  };
  // A local server with port 0 and no hostname passes, as only remote servers have their host,
  // port and user checked.
  const Server local_ok{kId, "Here", "local", "", 0, "", "", ""};
  const std::vector<Case> cases = {
      {{remote("GPU", "  ")}, "GPU: Hostname cannot be empty."},
      {{remote("GPU", "\u3000\t")}, "GPU: Hostname cannot be empty."},
      {{remote("GPU", "-oProxyCommand=x")}, "GPU: Hostname contains characters that are not allowed."},
      {{remote("GPU", "host", 22, "a@b")}, "GPU: Username contains characters that are not allowed."},
      {{remote("GPU", "host", 22, "-lroot")}, "GPU: Username contains characters that are not allowed."},
      {{remote("GPU", "root@host")}, "GPU: Hostname contains characters that are not allowed."},
      {{remote("", "a b")}, "Server: Name cannot be empty."},
      {{remote("  ", "host")}, "  : Name cannot be empty."},
      {{remote("\u00a0", "host")}, "\u00a0: Name cannot be empty."},
      {{remote("GPU", "host", 0)}, "GPU: SSH port must be between 1 and 65535."},
      {{remote("GPU", "  ", 0)}, "GPU: Hostname cannot be empty."},
      {{remote("GPU", "-h", 0)}, "GPU: SSH port must be between 1 and 65535."},
      {{remote("GPU", "-h", 22, "a b")}, "GPU: Hostname contains characters that are not allowed."},
      {{remote("GPU", " host")}, "GPU: Hostname contains characters that are not allowed."},
      {{Server{kId, "", "local", "", 0, "", "", ""}}, "Server: Name cannot be empty."},
      {{local_ok, remote("B", "host", 22, "u\u205fv")}, "B: Username contains characters that are not allowed."},
      {{remote("A", ""), remote("B", "")}, "A: Hostname cannot be empty."},
      {{local_ok, remote("GPU", "gpu-1.example", 65535, "ai")}, ""},
      {{remote("GPU", "ü.example")}, ""},
      {{remote(" GPU ", "h", 1, "")}, ""},
      {{}, ""},
      {{local_ok}, "Port range is invalid.", 0, 8100},
      {{local_ok}, "Port range is invalid.", 8101, 8100},
      {{local_ok}, "", 8100, 8100},
      {{local_ok}, "", 1, 65535},
      {{remote("", "h")}, "Server: Name cannot be empty.", 0, 0},
  };
  // Every Unicode white space character is refused inside a host name.
  std::vector<Case> all = cases;
  // Each character is put in the middle of a hostname that would otherwise pass.
  for (std::string space : {" ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u200a",
                            "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    all.push_back({{remote("GPU", "ho" + space + "st")}, "GPU: Hostname contains characters that are not allowed."});
  }
  for (const Case& c : all) {
    Settings s;
    s.servers = c.servers;
    // Every other vLLM field is the default, so a failure can only come from the servers or the
    // range.
    s.vllm = default_vllm_settings();
    s.vllm.portRangeStart = c.range_start;
    s.vllm.portRangeEnd = c.range_end;
    Status status = validate_settings(s);
    // The last server is the one most cases make fail, so it labels a failure message.
    std::string where = c.servers.empty() ? "(no servers)" : ("'" + c.servers.back().name + "' '" +
                                                                c.servers.back().hostname + "'");
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << where << ": " << status.error();
    } else {
      ASSERT_FALSE(status.has_value()) << where;
      EXPECT_EQ(status.error(), c.error) << where;
    }
  }
}

// The failure carries the InvalidField code and a slash-separated path. Its index is the server's
// position in the list, so the second server is /servers/1.
TEST(SettingsJson, ValidationNamesTheRefusedFieldInTheRecord) {
  const Server local_ok{kId, "Local", "local", "", 0, "", "", ""};
  struct Case {
    std::vector<Server> servers;
    std::string field;
    uint16_t range_start = 8000;
  };
  const std::vector<Case> cases = {
      {{remote("", "h")}, "/servers/0/name"},
      {{local_ok, remote("B", "host", 22, "u v")}, "/servers/1/username"},
      {{local_ok, remote("B", "host", 0)}, "/servers/1/port"},
      {{local_ok, remote("B", "a b")}, "/servers/1/hostname"},
      {{local_ok}, "/vllm/portRangeStart", 0},
  };
  for (const Case& c : cases) {
    Settings s;
    s.servers = c.servers;
    s.vllm = default_vllm_settings();
    s.vllm.portRangeStart = c.range_start;
    Status status = validate_settings(s);
    ASSERT_FALSE(status.has_value()) << c.field;
    EXPECT_EQ(status.code(), ErrorCode::InvalidField) << c.field;
    EXPECT_EQ(status.failure().field, c.field);
  }
}

// A selection that names a listed server is kept. Any other selection, null included, becomes the
// first server's id, and with no servers it becomes none.
TEST(SettingsJson, SelectionNamesAnExistingServerOrNone) {
  Server first = remote("A", "h");
  Server second = remote("B", "h");
  // `remote()` gives every server kId, so the second one needs its own id for the selection to
  // tell them apart.
  second.id = kId2;
  struct Case {
    std::vector<Server> servers;
    std::optional<std::string> selected, expected;
  };
  const std::vector<Case> cases = {
      {{first, second}, kId2, kId2},
      {{first, second}, std::nullopt, kId},
      {{first, second}, "00000000-0000-0000-0000-000000000000", kId},
      {{second}, kId, kId2},
      {{}, kId, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Settings s;
    s.servers = c.servers;
    s.selectedServerId = c.selected;
    EXPECT_EQ(normalize_selection(s).selectedServerId, c.expected) << c.selected.value_or("null");
  }
}

}  // namespace
}  // namespace lumivex

namespace lumivex {
namespace {

// What reaches curl on a server must be exactly a plain http(s) address.
TEST(HubEndpoint, NormalizesOrRefuses) {
  // A nullopt result means refused. The public hub, in any letter case and with port 443 or a
  // trailing slash, becomes the empty text. Other http(s) addresses keep their path but lose
  // trailing slashes. Any user info, query, space, quote, control character, port outside
  // 1..65535, empty port, hyphen-led host or unclosed bracket refuses the address.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://huggingface.co", ""},
      {"https://HuggingFace.co:443/", ""},
      {"https://hf-mirror.com", "https://hf-mirror.com"},
      {"http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
      {"http://[::1]:9000/hub/v1", "http://[::1]:9000/hub/v1"},
      {"https://mirror.example/a%20b", "https://mirror.example/a%20b"},
      {"huggingface.co", std::nullopt},
      {"https://", std::nullopt},
      {"https://user:pw@host", std::nullopt},
      {"https://host?x=1", std::nullopt},
      {"https://host/a b", std::nullopt},
      {"https://host/'$(id)'", std::nullopt},
      {"https://host:0", std::nullopt},
      {"https://host:99999", std::nullopt},
      {"https://host:", std::nullopt},
      {"https://-host", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://host\n", std::nullopt},
      {"https://ho\x01st", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_hub_endpoint(text), expected) << text;
}

// An empty endpoint stands for the public hub and is left out of the file. Any other endpoint is
// written as a key and must read back into an equal record.
TEST(HubEndpoint, WrittenOnlyWhenNotThePublicHub) {
  Settings settings = default_settings();
  EXPECT_EQ(settings_file_text(settings).find("hubEndpoint"), std::string::npos);
  settings.hubEndpoint = "http://127.0.0.1:8123";
  const std::string text = settings_file_text(settings);
  EXPECT_NE(text.find("\"hubEndpoint\": \"http://127.0.0.1:8123\""), std::string::npos);
  Result<Settings> back = parse_settings_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, settings);
}

}  // namespace
}  // namespace lumivex
