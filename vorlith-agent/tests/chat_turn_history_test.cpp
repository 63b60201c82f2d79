// vorlith-tests: one thread
// What a chat turn hands its model as history: the turn's workspace, the
// stored transcript with its ranges, and recall placed before the last
// user message.
#include "vorlith_agent/chat/turn_history.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace chat = vorlith_agent::chat;
using vorlith_agent::runtime::agent_loop::SeqRange;
using vorlith_core::types::ChatMessage;
using vorlith_persistence::session_db::CompactionRecord;
using vorlith_persistence::session_db::HistoryMessage;

TEST(ChatTurnHistory, TheWorkspaceIsTheCanonicalActiveProject) {
  EXPECT_EQ(chat::turn_workspace(nullptr), (chat::TurnWorkspace{"profile-chat-v1", "vorlith://profile-chat", "Vorlith"}));
  // A snapshot without an active project gives the same profile workspace key as no snapshot at
  // all.
  vorlith_core::types::WorkspaceSnapshot snapshot;
  EXPECT_EQ(chat::turn_workspace(&snapshot).key, "profile-chat-v1");

  vorlith_testkit::TempDir dir("vorlith-turn-ws");
  std::filesystem::create_directories(dir.path() / "real" / "app");
  // The link is named differently from its target, so the name shows which of the two was used.
  std::filesystem::create_directory_symlink(dir.path() / "real" / "app", dir.path() / "link");
  snapshot.active_project = (dir.path() / "link").string();
  const auto resolved = chat::turn_workspace(&snapshot);
  // The expected path is made canonical too, because the temporary directory may itself lie behind
  // a link.
  EXPECT_EQ(resolved.path, std::filesystem::canonical(dir.path() / "real" / "app").string());
  // The name comes from the resolved directory, "app", and not from "link".
  EXPECT_EQ(resolved.name, "app");
  EXPECT_FALSE(resolved.key.empty());

  // A path that does not resolve is kept as given.
  snapshot.active_project = "/no/such/place/..";
  const auto kept = chat::turn_workspace(&snapshot);
  // The path is not tidied up either: the trailing ".." stays. It gives no usable name, so the
  // fixed "workspace" is used.
  EXPECT_EQ(kept.path, "/no/such/place/..");
  EXPECT_EQ(kept.name, "workspace");
}

TEST(ChatTurnHistory, StoredRowsBecomeMessagesWithTheirRanges) {
  // One row for each way of reading the content: a JSON string, an object with a text, something
  // that is not JSON, and an object whose text is not a string. The last two keep their stored
  // content as the message. Rows with the role "system" are handed over as "user", whether or not
  // they are a summary.
  const std::vector<HistoryMessage> rows{
      {.seq = 0, .role = "system", .content_json = "\"[summary]\"", .created_at = 0, .is_compaction_summary = true},
      {.seq = 7, .role = "user", .content_json = R"({"text":"hi","type":"User"})", .created_at = 0,
       .is_compaction_summary = false},
      {.seq = 8, .role = "assistant", .content_json = "not json", .created_at = 0, .is_compaction_summary = false},
      {.seq = 9, .role = "assistant", .content_json = R"({"text":5})", .created_at = 0, .is_compaction_summary = false},
      {.seq = 10, .role = "system", .content_json = R"("plain")", .created_at = 0, .is_compaction_summary = false},
  };
  // The two records overlap from 1. The summary row has seq 0 and takes its range from here: it
  // stands for 1 to 6, which reaches right up to the first kept row at 7.
  std::vector<CompactionRecord> compactions(2);
  compactions[0].from_seq = 1;
  compactions[0].to_seq = 3;
  compactions[1].from_seq = 1;
  compactions[1].to_seq = 6;
  const auto history = chat::history_from_transcript(rows, compactions);
  EXPECT_EQ(history.messages, (std::vector<ChatMessage>{{"user", "[summary]"},
                                                        {"user", "hi"},
                                                        {"assistant", "not json"},
                                                        {"assistant", R"({"text":5})"},
                                                        {"user", "plain"}}));
  EXPECT_EQ(history.ranges, (std::vector<SeqRange>{{true, 1, 6}, {true, 7, 7}, {true, 8, 8}, {true, 9, 9}, {true, 10, 10}}));
  // Without a compaction record there is nothing to say what the summary covers, so it gets a
  // default range.
  EXPECT_EQ(chat::history_from_transcript(std::span(rows).first(1), {}).ranges, std::vector<SeqRange>{SeqRange{}});
}

TEST(ChatTurnHistory, RecallGoesRightBeforeTheLastUserMessage) {
  // The conversation ends with an assistant message, so placing recall before the last user
  // message differs from placing it before the last message.
  chat::TurnHistory history{{{"user", "a"}, {"assistant", "b"}, {"user", "c"}, {"assistant", "d"}},
                            {{true, 1, 1}, {true, 2, 2}, {true, 3, 3}, {true, 4, 4}}};
  chat::insert_recall(history, {{"user", "recall"}, {"assistant", "Noted."}});
  EXPECT_EQ(history.messages, (std::vector<ChatMessage>{{"user", "a"},
                                                        {"assistant", "b"},
                                                        {"user", "recall"},
                                                        {"assistant", "Noted."},
                                                        {"user", "c"},
                                                        {"assistant", "d"}}));
  // The two inserted messages have no stored rows, so they get default ranges at the same
  // positions. This keeps ranges[i] belonging to messages[i].
  EXPECT_EQ(history.ranges,
            (std::vector<SeqRange>{{true, 1, 1}, {true, 2, 2}, {}, {}, {true, 3, 3}, {true, 4, 4}}));

  // A history without ranges stays without them; none are filled in for the inserted pair.
  chat::TurnHistory plain{{{"user", "q"}}, {}};
  chat::insert_recall(plain, {{"user", "r"}, {"assistant", "Noted."}});
  EXPECT_EQ(plain.messages.front(), (ChatMessage{"user", "r"}));
  EXPECT_TRUE(plain.ranges.empty());
}

}  // namespace
