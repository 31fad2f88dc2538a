// The readers of what the Hub answers, with answers in the Hub's own forms.
#include "commands/hub_api.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

// Each rejected id breaks one rule: "a/b/c" has three parts, "a--b/c" holds "--", "-a/b" and
// "a/.b" begin a part with neither a letter nor a digit, and "a b/c", "a/b?x" and "a/'b" use
// characters outside the allowed set.
TEST(HubApi, RepoIdsAndRevisions) {
  for (const char* ok : {"gpt2", "Qwen/Qwen2.5-0.5B-Instruct", "a/b", "user_1/model.v2"}) {
    EXPECT_TRUE(is_valid_repo_id(ok)) << ok;
  }
  for (const char* bad : {"", "/x", "x/", "a/b/c", "a b/c", "../x", "a/..b", "a--b/c", "-a/b", "a/.b", "a/b\n",
                          "a/b?x", "a/'b"}) {
    EXPECT_FALSE(is_valid_repo_id(bad)) << bad;
  }
  // 97 characters is one past the 96-character limit.
  EXPECT_FALSE(is_valid_repo_id(std::string(97, 'a')));
  // A revision may contain '/', as a pull-request ref does, but must not be empty or carry a
  // control character such as the trailing newline.
  EXPECT_TRUE(is_valid_revision("refs/pr/1"));
  EXPECT_FALSE(is_valid_revision(""));
  EXPECT_FALSE(is_valid_revision("main\n"));
  EXPECT_EQ(repo_name("Qwen/Qwen2.5-0.5B"), "Qwen2.5-0.5B");
}

// The revision is quoted without keeping '/', so "refs/pr/1" becomes "refs%2Fpr%2F1", while the
// repo id keeps its slash.
TEST(HubApi, Addresses) {
  EXPECT_EQ(revision_url("https://hf.co", "o/m", "refs/pr/1"), "https://hf.co/api/models/o/m/revision/refs%2Fpr%2F1");
  EXPECT_EQ(tree_url("https://hf.co", "o/m", "main"), "https://hf.co/api/models/o/m/tree/main?recursive=true&expand=false");
  // File paths keep '/', and every other byte outside the unreserved set is escaped one byte at a
  // time: the space as %20, the two UTF-8 bytes of "ü" as %C3%BC, and the apostrophe as %27.
  EXPECT_EQ(resolve_url("http://127.0.0.1:9", "o/m", "abc", "sub dir/ü'x.bin"),
            "http://127.0.0.1:9/o/m/resolve/abc/sub%20dir/%C3%BC%27x.bin");
  // The origin drops any path after the host and port, so an endpoint under a folder still
  // compares by its server alone.
  EXPECT_EQ(url_origin("http://127.0.0.1:9/mirror"), "http://127.0.0.1:9");
  EXPECT_EQ(url_origin("https://hf.co"), "https://hf.co");
}

// "a..b" passes because only a whole ".." component is refused; "a/" fails as an empty last
// component.
TEST(HubApi, SafePaths) {
  for (const char* ok : {"config.json", "a/b/c.safetensors", ".gitattributes", "a..b"}) {
    EXPECT_TRUE(is_safe_repo_path(ok)) << ok;
  }
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a\\b", "a\tb", "a\nb", "a/"}) {
    EXPECT_FALSE(is_safe_repo_path(bad)) << bad;
  }
  // A lone byte that cannot begin a UTF-8 sequence is refused.
  EXPECT_FALSE(is_safe_repo_path("\xff"));
}

// "gated" arrives either as false or as a string; both "manual" and "auto" read as gated. A
// missing or non-hex sha fails, and so does a body that is not an object.
TEST(HubApi, RevisionInfo) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string body;
    bool ok;
    bool gated;
  };
  const std::vector<Case> cases = {
      {R"({"id":"o/m","sha":")" + sha + R"(","gated":false,"private":false,"siblings":[]})", true, false},
      {R"({"id":"o/m","sha":")" + sha + R"(","gated":"manual"})", true, true},
      {R"({"id":"o/m","sha":")" + sha + R"(","gated":"auto"})", true, true},
      {R"({"id":"o/m","sha":"nothex"})", false, false},
      {R"({"id":"o/m"})", false, false},
      {R"([1])", false, false},
      {"<html>", false, false},
  };
  for (const Case& c : cases) {
    Result<HubRevision> info = parse_revision_info(c.body);
    // ASSERT rather than EXPECT, so that a failed parse never reaches the dereference of info
    // below.
    ASSERT_EQ(info.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(info->sha, sha);
      EXPECT_EQ(info->gated, c.gated) << c.body;
    }
  }
}

TEST(HubApi, TreePages) {
  // 64 hex digits, the length a SHA-256 id must have.
  const std::string lfs = "aa" + std::string(62, '0');
  std::vector<HubFile> files;
  // The folder entry is skipped, and the LFS file takes its size from lfs.size rather than from
  // the 133-byte pointer.
  ASSERT_TRUE(parse_tree_page(R"([{"type":"directory","oid":"x","size":0,"path":"sub"},
    {"type":"file","oid":"1","size":12,"path":"config.json"},
    {"type":"file","oid":"2","size":133,"path":"sub/model.safetensors",
     "lfs":{"oid":")" + lfs + R"(","size":5000000000,"pointerSize":133}}])",
                              files)
                  .has_value());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "config.json");
  EXPECT_EQ(files[0].size, 12u);
  EXPECT_EQ(files[0].sha256, "");
  EXPECT_EQ(files[1].size, 5000000000u);  // the LFS size, not the pointer's
  EXPECT_EQ(files[1].sha256, lfs);

  // In order: the page is not a list, a parent-step path, a negative size, a missing size, a short
  // LFS id, an entry without a type, and cut-off JSON.
  for (const char* bad : {R"({"a":1})", R"([{"type":"file","path":"../x","size":1}])",
                          R"([{"type":"file","path":"x","size":-1}])", R"([{"type":"file","path":"x"}])",
                          R"([{"type":"file","path":"x","size":1,"lfs":{"oid":"short"}}])", R"([{"path":"x"}])", "["}) {
    std::vector<HubFile> none;
    EXPECT_FALSE(parse_tree_page(bad, none).has_value()) << bad;
  }
}

// The block holds two responses after a redirect. Only the last one's headers count, so the 302's
// Location is not seen, and header names match regardless of case.
TEST(HubApi, HeadersAndLinks) {
  const std::string headers =
      "HTTP/1.1 302 Found\r\nLocation: /o/m2/resolve/main/x\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-Repo-Commit: abc\r\nlink: <http://h/api/models/o/m/tree/main?recursive=true&cursor=Zz>; "
      "rel=\"next\"\r\n\r\n";
  EXPECT_EQ(header_value(headers, "x-repo-commit"), "abc");
  EXPECT_EQ(header_value(headers, "Location"), "");  // of the last response only
  EXPECT_EQ(next_page_link(headers), "http://h/api/models/o/m/tree/main?recursive=true&cursor=Zz");
  // Among several links in one header, only rel="next" is taken. A header without one, or one with
  // an unclosed '<', gives "".
  EXPECT_EQ(next_page_link("HTTP/1.1 200 OK\r\nLink: <http://a>; rel=\"prev\", <http://b>; rel=\"next\"\r\n"),
            "http://b");
  EXPECT_EQ(next_page_link("HTTP/1.1 200 OK\r\nLink: <http://a>; rel=\"prev\"\r\n"), "");
  EXPECT_EQ(next_page_link("HTTP/1.1 200 OK\r\nLink: <http://a\r\n"), "");
}

// X-Error-Code decides the kind before the status does, so RepoNotFound on a 401 still reads as
// not found. Without a code, 401 and 403 read as a refused token, and other statuses name their
// number.
TEST(HubApi, ErrorTexts) {
  struct Case {
    int status;
    std::string headers;
    HubProblem problem;
    std::string part;
  };
  const std::vector<Case> cases = {
      {404, "X-Error-Code: RepoNotFound\r\n", HubProblem::RepoNotFound, "was not found"},
      {401, "X-Error-Code: RepoNotFound\r\n", HubProblem::RepoNotFound, "was not found"},
      {404, "X-Error-Code: RevisionNotFound\r\n", HubProblem::RevisionNotFound, "revision does not exist"},
      {404, "X-Error-Code: EntryNotFound\r\n", HubProblem::EntryNotFound, "no longer on the Hub"},
      {403, "X-Error-Code: GatedRepo\r\nX-Error-Message: Access to model o/m is restricted\r\n", HubProblem::Gated,
       "accept its terms on https://hf.co/o/m"},
      {401, "X-Error-Message: Invalid credentials in Authorization header\r\n", HubProblem::TokenRefused,
       "refused the Hugging Face token"},
      {403, "", HubProblem::TokenRefused, "refused access"},
      {500, "", HubProblem::Other, "HTTP 500"},
  };
  for (const Case& c : cases) {
    HubProblem problem = HubProblem::None;
    // Each case puts a status line in front of its headers, as in a raw block curl writes.
    const std::string text = hub_error_text(c.status, "HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + c.headers,
                                            "o/m", "https://hf.co", &problem);
    EXPECT_EQ(problem, c.problem) << c.headers;
    EXPECT_NE(text.find(c.part), std::string::npos) << text;
  }
}

TEST(HubApi, ResponseRecords) {
  std::map<std::string, std::string> facts;
  // In "@@LVX tree 200 0 5 2 0", the 5 header bytes "H: 1\n" and the 2 body bytes "[]" follow at
  // once, and the next record begins right after them with no newline. That record has status 000,
  // curl exit 7 and the 4 error bytes "fail"; "noise" is ignored.
  const std::string output = "noise\n@@LVX-FREE 1234\n@@LVX tree 200 0 5 2 0\nH: 1\n[]@@LVX revision 000 7 0 0 4\nfail";
  Result<std::vector<HubResponse>> responses = parse_hub_responses(output, facts);
  ASSERT_TRUE(responses.has_value()) << responses.error();
  ASSERT_EQ(responses->size(), 2u);
  EXPECT_EQ((*responses)[0].headers, "H: 1\n");
  EXPECT_EQ((*responses)[0].body, "[]");
  EXPECT_EQ((*responses)[1].curlExit, 7);
  EXPECT_EQ((*responses)[1].curlError, "fail");
  // The line "@@LVX-FREE 1234" is stored under the key FREE.
  EXPECT_EQ(facts["FREE"], "1234");
  // In order: blocks shorter than their stated lengths, a non-numeric length, too few fields, and
  // a length too large to read as a number.
  for (const char* bad : {"@@LVX tree 200 0 5 2 0\nH", "@@LVX tree 200 0 x 2 0\n", "@@LVX tree 200\n",
                          "@@LVX tree 200 0 99999999999999999999999 0 0\n"}) {
    std::map<std::string, std::string> none;
    EXPECT_FALSE(parse_hub_responses(bad, none).has_value()) << bad;
  }
}

}  // namespace
}  // namespace lumivex
