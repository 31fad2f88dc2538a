#include "commands/chat_pieces.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumivex {
namespace {

using std::chrono::milliseconds;

TEST(ChatPieces, TheFirstPieceGoesAtOnceAndFasterOnesAreJoinedUntilTheGapHasPassed) {
  std::vector<Json> sent;
  ChatPieces pieces([&](Json event) { sent.push_back(std::move(event)); });
  const ChatPieces::Clock::time_point t0{milliseconds(1000000)};
  EXPECT_EQ(pieces.due_in(t0), -1) << "nothing held";

  pieces.add("", "", 1.0, t0);
  EXPECT_TRUE(sent.empty()) << "an empty piece is nothing";
  pieces.add("Hel", "", 10.0, t0);
  ASSERT_EQ(sent.size(), 1u) << "the first piece is not held";
  EXPECT_EQ(sent[0]["content"], "Hel");
  EXPECT_EQ(sent[0]["at"], 10.0);

  // Two pieces 10 and 20 ms later: held, due 25 ms after the last event.
  pieces.add("lo", "", 20.0, t0 + milliseconds(10));
  pieces.add(" you", "hm", 30.0, t0 + milliseconds(20));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(pieces.due_in(t0 + milliseconds(20)), 5);
  EXPECT_EQ(pieces.due_in(t0 + milliseconds(25)), 0);
  pieces.send(t0 + milliseconds(25));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["content"], "lo you");
  EXPECT_EQ(sent[1]["reasoning"], "hm");
  EXPECT_EQ(sent[1]["at"], 20.0) << "a joined event's time is its first piece's";
  EXPECT_EQ(pieces.due_in(t0 + milliseconds(26)), -1);

  // A piece after a quiet spell goes at once; sending with nothing held sends nothing.
  pieces.add("!", "", 99.0, t0 + milliseconds(90));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["content"], "!");
  pieces.send(t0 + milliseconds(200));
  EXPECT_EQ(sent.size(), 3u);
}

}  // namespace
}  // namespace lumivex
