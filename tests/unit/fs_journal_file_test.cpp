/*
 * Tests the journal file: JournalWriter appends each entry as one encoded line, and read_journal
 * returns the entries while tolerating CRLF, blank lines, an array form and extra fields.
 * Undecodable, torn and oversized lines are skipped on read, and a torn or oversized tail is cut
 * by the next append. Further tests cover session files, concurrent writers and a write that fails
 * part-way. intent() builds a UserIntent entry whose id varies with n, and spit() overwrites the
 * file with raw bytes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fs/journal.h"
#include "util/log.h"
#include "support/memory_limit.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace moxel::fs {
namespace {

using moxel::testing::slurp;
using moxel::testing::TempDir;

Entry intent(const std::string& text, int n = 0) {
  // The id ends in 100 + n, so intent("c", 3) ends in "103" and equals the array-form line below;
  // two entries compare equal only with the same text and n.
  return Entry{"01J00000000000000000000" + std::to_string(100 + n), "2026-01-02T03:04:05.5Z",
               kind::UserIntent{text}};
}

void spit(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class JournalFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path() const { return dir.path() / "journal.jsonl"; }
};

// for_session creates the session directory and an empty journal; a second call on an existing
// journal keeps its content.
TEST_F(JournalFile, ForSessionCreatesOnceAndKeepsExisting) {
  WorkspacePaths paths{dir.path() / "ws"};
  const SessionId id("2026-01-01-000000-bright-current");
  auto w = JournalWriter::for_session(paths, id);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->path(), paths.session_dir(id.text()) / "journal.jsonl");
  EXPECT_EQ(slurp(w->path()), "");
  ASSERT_TRUE(w->append(intent("a")).has_value());
  ASSERT_TRUE(JournalWriter::for_session(paths, id).has_value());
  EXPECT_EQ(read_journal(w->path())->size(), 1u);
}

TEST_F(JournalFile, AppendsWholeCompactLines) {
  JournalWriter w(path());
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    // The embedded line feed in the text must not split the entry, as the read-back count of three
    // confirms.
    const Entry e = intent("line\n" + std::to_string(i), i);
    ASSERT_TRUE(w.append(e).has_value());
    expected += encode_entry(e) + "\n";
  }
  EXPECT_EQ(slurp(path()), expected);
  auto back = read_journal(path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[2], intent("line\n2", 2));
}

TEST_F(JournalFile, ReaderAcceptsCrlfBlankArrayFormAndUnterminatedLastLine) {
  const std::string a = encode_entry(intent("a", 1));
  const std::string b = encode_entry(intent("b", 2));
  const std::string array_form =
      R"(["01J00000000000000000000103","2026-01-02T03:04:05.5Z",{"type":"user_intent","text":"c"}])";
  const std::string extra = R"({"extra":1,"id":"x","ts":"t","kind":{"text":"d","type":"user_intent"}})";
  // The bytes hold CRLF endings, empty and whitespace-only lines, an array of id, ts and kind, an
  // object with an extra key, and a last line without a line feed; four entries must come out.
  spit(path(), a + "\r\n\n \t\r\n" + b + "\r\n\xe2\x80\x83\n" + array_form + "\n" + extra);
  auto back = read_journal(path());
  ASSERT_TRUE(back.has_value()) << back.error().chain_text();
  ASSERT_EQ(back->size(), 4u);
  EXPECT_EQ((*back)[0], intent("a", 1));
  EXPECT_EQ((*back)[1], intent("b", 2));
  EXPECT_EQ((*back)[2], intent("c", 3));
  EXPECT_EQ((*back)[3].id, "x");
}

TEST_F(JournalFile, EmptyAndBlankFilesReadEmpty) {
  for (std::string_view bytes : {"", "\n\n  \r\n"}) {
    spit(path(), bytes);
    auto back = read_journal(path());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->empty());
  }
}

TEST_F(JournalFile, MissingFileIsAnError) {
  auto missing = read_journal(dir.path() / "nope.jsonl");
  ASSERT_FALSE(missing.has_value());
  // A missing file is an error rather than an empty history, and its message names the path.
  EXPECT_EQ(missing.error().message(), "open journal " + (dir.path() / "nope.jsonl").string());
}

// One bad line must not take the rest of the history with it: it is skipped
// with a warning that names it, and every other entry is returned.
TEST_F(JournalFile, UndecodableLinesAreSkippedWithAWarningNamingThem) {
  const std::string a = encode_entry(intent("a", 1));
  const std::string b = encode_entry(intent("b", 2));
  struct Case {
    const char* name;
    std::string bad;
  };
  const Case cases[] = {
      {"zero block", std::string(4096, '\0')},
      {"torn line", a.substr(0, a.size() / 2)},
      {"invalid UTF-8", "\"\xff\""},
      {"invalid UTF-8 in a string", R"({"id":"x","ts":"t","kind":{"type":"user_intent","text":")" "\xc3\x28" R"("}})"},
      {"unknown kind", R"({"id":"x","ts":"t","kind":{"type":"nope"}})"},
      {"not JSON", "not json"},
  };
  testing::ScopedEnv env;
  env.set("NO_COLOR", "1");
  log::init_logging("warn");
  for (const auto& c : cases) {
    spit(path(), a + "\n\n" + c.bad + "\n" + b + "\n");
    ::testing::internal::CaptureStdout();
    auto back = read_journal(path());
    const std::string logged = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().chain_text();
    EXPECT_EQ(*back, (std::vector<Entry>{intent("a", 1), intent("b", 2)})) << c.name;
    EXPECT_NE(logged.find("skipping unreadable journal line"), std::string::npos) << c.name << ": " << logged;
    EXPECT_NE(logged.find("line=3"), std::string::npos) << c.name << ": " << logged;
  }
  // The writer goes on appending after such a line, and the reader with it.
  JournalWriter w(path());
  ASSERT_TRUE(w.append(intent("c", 3)).has_value());
  EXPECT_EQ(read_journal(path())->size(), 3u);
}

// A zero block that a crash left behind holds no line feed for hundreds of
// megabytes: neither the reader nor the writer may hold such a line whole.
TEST_F(JournalFile, OversizedLinesAreSkippedAndCutInBoundedMemory) {
  if (!moxel::testing::kMemoryLimitWorks) GTEST_SKIP() << "needs RLIMIT_AS";
  // 512 shifted left by 20 is 536,870,912 bytes, and resize_file fills the extension with zero
  // bytes.
  constexpr off_t kBlock = off_t{512} << 20;  // sparse: costs no disk
  const std::string a = encode_entry(intent("a", 1)) + "\n";
  const std::string b = "\n" + encode_entry(intent("b", 2)) + "\n";
  {
    std::ofstream(path(), std::ios::binary) << a;
    std::filesystem::resize_file(path(), a.size() + kBlock);
    // b starts with a line feed so that the first zero block ends as its own line; the second
    // block is left unterminated at the tail.
    std::ofstream(path(), std::ios::binary | std::ios::app) << b;
    std::filesystem::resize_file(path(), a.size() + kBlock + b.size() + kBlock);
  }
  // With 256 MiB of headroom, holding either 512 MiB line whole would fail, so the reader must
  // skip both blocks and the writer must append past the tail.
  const int status = moxel::testing::run_with_memory_headroom(std::size_t{256} << 20, [&] {
    auto back = read_journal(path());
    if (!back || *back != std::vector<Entry>{intent("a", 1), intent("b", 2)}) return false;
    if (!JournalWriter(path()).append(intent("c", 3))) return false;
    back = read_journal(path());
    return back && back->size() == 3 && back->back() == intent("c", 3);
  });
  EXPECT_EQ(status, 0);
  // Only one block is left in the size, so the append cut the unterminated zero tail before
  // writing c.
  EXPECT_EQ(std::filesystem::file_size(path()), a.size() + kBlock + b.size() + encode_entry(intent("c", 3)).size() + 1);
}

TEST_F(JournalFile, EntryLongerThanTheLineLimitIsRefused) {
  JournalWriter w(path());
  // The text alone fills kMaxLineBytes, so the encoded line is longer, and the refusal writes
  // nothing.
  auto r = w.append(intent(std::string(kMaxLineBytes, 'x')));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slurp(path()), "");
}

TEST_F(JournalFile, TornLastLineIsSkippedThenCutByTheNextAppend) {
  JournalWriter w(path());
  ASSERT_TRUE(w.append(intent("a", 1)).has_value());
  ASSERT_TRUE(w.append(intent("b", 2)).has_value());
  const std::string whole = encode_entry(intent("c", 3));
  {
    std::ofstream out(path(), std::ios::binary | std::ios::app);
    out << whole.substr(0, whole.size() / 2);  // a crash mid-append
  }
  auto back = read_journal(path());
  ASSERT_TRUE(back.has_value()) << back.error().chain_text();
  EXPECT_EQ(back->size(), 2u);

  // The append cuts the half line first, so the file ends up holding exactly a, b and d.
  ASSERT_TRUE(w.append(intent("d", 4)).has_value());
  back = read_journal(path());
  ASSERT_TRUE(back.has_value()) << back.error().chain_text();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[2], intent("d", 4));
  EXPECT_EQ(slurp(path()), encode_entry(intent("a", 1)) + "\n" + encode_entry(intent("b", 2)) + "\n" +
                               encode_entry(intent("d", 4)) + "\n");
}

TEST_F(JournalFile, UnterminatedWholeLastLineIsKeptAndTheNextEntryStartsOnItsOwnLine) {
  const std::string a = encode_entry(intent("a", 1));
  spit(path(), a);
  JournalWriter w(path());
  // A whole entry without a line feed is kept, so the writer adds one before b.
  ASSERT_TRUE(w.append(intent("b", 2)).has_value());
  EXPECT_EQ(slurp(path()), a + "\n" + encode_entry(intent("b", 2)) + "\n");
}

TEST_F(JournalFile, ConcurrentAppendsGiveWholeLines) {
  JournalWriter w(path());
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Separate writers on one file behave like one writer per process.
      JournalWriter mine(path());
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes lines of 500 to 2,600 bytes of its own letter; a read-back entry with
        // mixed letters would show interleaved writes.
        const std::string text(500 + t * 300, static_cast<char>('a' + t));
        // Odd iterations go through the shared writer and even ones through this thread's own.
        ASSERT_TRUE((i % 2 ? w : mine).append(intent(text, i)).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto back = read_journal(path());
  ASSERT_TRUE(back.has_value()) << back.error().chain_text();
  EXPECT_EQ(back->size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& e : *back) {
    const auto& text = std::get<kind::UserIntent>(e.kind).text;
    EXPECT_EQ(text, std::string(text.size(), text.front()));
  }
}

TEST_F(JournalFile, FailedWriteLeavesNoHalfEntry) {
  JournalWriter w(path());
  ASSERT_TRUE(w.append(intent("a", 1)).has_value());
  const std::string before = slurp(path());

  // A file-size limit just past the current size makes the next write fail
  // part-way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that the over-limit write returns an error instead of ending the
  // process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = before.size() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The 4,096-byte entry crosses the limit 16 bytes in, so whatever part of it was written must be
  // gone afterwards.
  auto r = w.append(intent(std::string(4096, 'x'), 2));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slurp(path()), before);
  ASSERT_TRUE(w.append(intent("c", 3)).has_value());
  // The writer stays usable: a later append lands after a, giving two entries.
  EXPECT_EQ(read_journal(path())->size(), 2u);
}

}  // namespace
}  // namespace moxel::fs
