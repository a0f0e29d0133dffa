#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "backlog/store.h"
#include "plans/store.h"
#include "plans_test_support.h"
#include "support/temp_dir.h"

namespace moxel::plans {
namespace {

namespace stdfs = std::filesystem;
using moxel::testing::put;
using moxel::testing::slurp;

constexpr const char* kModified = "file was modified externally; re-read before writing";

class DocumentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plan_path_ = dir_ / "session" / "plan.md";
  }

  // Moves the file's modification time explicitly, so tests never depend on
  // the clock's resolution between two quick writes.
  static void set_mtime(const stdfs::path& p, FileTime t) {
    const timespec times[2] = {{t.sec, t.nsec}, {t.sec, t.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  static FileTime mtime(const stdfs::path& p) { return file_mtime(p).value(); }

  static Plan sample_plan(std::string goal) {
    Plan plan;
    plan.goal = std::move(goal);
    PlanStep step;
    step.id = "s1";
    step.question = "q";
    step.method = "m";
    plan.steps.push_back(step);
    return plan;
  }

  // Temporary files of saves left beside the document.
  std::vector<std::string> temps() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(plan_path_.parent_path())) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".plan.md.") && name.ends_with(".tmp")) names.push_back(name);
    }
    return names;
  }

  moxel::testing::TempDir tmp_;
  stdfs::path dir_ = tmp_.path();
  stdfs::path plan_path_;
};

TEST_F(DocumentStoreTest, MissingFileServesEmptyPlanAndSaveCreatesIt) {
  PlanStore store(plan_path_);
  const auto cur = store.current();
  ASSERT_TRUE(cur.has_value());
  EXPECT_EQ(cur->document, Plan{});
  EXPECT_TRUE(cur->warnings.empty());

  const Plan plan = sample_plan("g");
  ASSERT_TRUE(store.save(plan).has_value());  // creates the session directory too
  EXPECT_EQ(slurp(plan_path_), render::render(plan));
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(store.current()->document, plan);
  ASSERT_TRUE(store.save(sample_plan("again")).has_value()) << "a save records the new time";
}

TEST_F(DocumentStoreTest, OutsideEditRefusesSaveThenRereadRecovers) {
  put(plan_path_, render::render(sample_plan("mine")));
  PlanStore store(plan_path_);
  ASSERT_TRUE(store.load().has_value());
  const FileTime known = mtime(plan_path_);

  // Someone edits the file by hand; its time moves forward.
  const std::string edited = "# Plan\n\n## Status\n- Goal: theirs\n- Owner: Ana\n\n## Steps\n";
  put(plan_path_, edited);
  set_mtime(plan_path_, {known.sec + 10, known.nsec});

  const auto refused = store.save(sample_plan("overwrite"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Modified);
  EXPECT_EQ(refused.error().message(), kModified);
  EXPECT_EQ(slurp(plan_path_), edited) << "the edited file is untouched";
  EXPECT_TRUE(temps().empty()) << "no temporary file is left";
  EXPECT_FALSE(store.save(sample_plan("overwrite")).has_value()) << "still refused without a re-read";

  // Reading again takes the file as it now stands, with its warnings ...
  const auto reread = store.current();
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->document.goal, "theirs");
  EXPECT_EQ(reread->warnings, (std::vector<PlanWarning>{{"status", "ignored unknown status key: owner"}}));

  // ... and the save built on it goes through.
  Plan next = reread->document;
  next.goal = "merged";
  ASSERT_TRUE(store.save(next).has_value());
  EXPECT_EQ(slurp(plan_path_), render::render(next));
  EXPECT_TRUE(store.current()->warnings.empty()) << "a save clears the warnings";
}

TEST_F(DocumentStoreTest, ExplicitLoadAfterOutsideEditThenSaveSucceeds) {
  put(plan_path_, render::render(sample_plan("mine")));
  PlanStore store(plan_path_);
  ASSERT_TRUE(store.load().has_value());
  const FileTime known = mtime(plan_path_);
  put(plan_path_, render::render(sample_plan("theirs")));
  set_mtime(plan_path_, {known.sec, known.nsec + 1});

  EXPECT_EQ(store.load()->document.goal, "theirs");
  ASSERT_TRUE(store.save(sample_plan("next")).has_value());
  EXPECT_EQ(slurp(plan_path_), render::render(sample_plan("next")));
}

TEST_F(DocumentStoreTest, SaveWithoutLoadOverExistingFileIsRefused) {
  put(plan_path_, "# Plan\n");
  PlanStore store(plan_path_);
  const auto refused = store.save(sample_plan("g"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kModified);
  EXPECT_EQ(slurp(plan_path_), "# Plan\n");
  EXPECT_TRUE(temps().empty());
}

TEST_F(DocumentStoreTest, FileCreatedAfterMissingLoadIsAConflict) {
  PlanStore store(plan_path_);
  ASSERT_TRUE(store.load().has_value());
  put(plan_path_, "# Plan\n");
  EXPECT_FALSE(store.save(sample_plan("g")).has_value());
  EXPECT_EQ(slurp(plan_path_), "# Plan\n");
}

TEST_F(DocumentStoreTest, EarlierTimeAndDeletedFileAreNoConflict) {
  put(plan_path_, render::render(sample_plan("a")));
  PlanStore store(plan_path_);
  ASSERT_TRUE(store.load().has_value());
  const FileTime known = mtime(plan_path_);

  put(plan_path_, "outside edit");
  set_mtime(plan_path_, {known.sec - 5, 0});
  ASSERT_TRUE(store.save(sample_plan("b")).has_value()) << "an earlier time goes unnoticed";

  stdfs::remove(plan_path_);
  ASSERT_TRUE(store.save(sample_plan("c")).has_value()) << "a deleted file is written again";
  EXPECT_EQ(slurp(plan_path_), render::render(sample_plan("c")));
}

// A program that saves by writing a new file and renaming it over the old
// one is noticed even when it keeps the old time.
TEST_F(DocumentStoreTest, FileReplacedWithAnEarlierTimeIsAConflict) {
  put(plan_path_, render::render(sample_plan("a")));
  PlanStore store(plan_path_);
  ASSERT_TRUE(store.load().has_value());
  const FileTime known = mtime(plan_path_);
  const auto other = plan_path_.parent_path() / "other.md";
  put(other, "replaced");
  set_mtime(other, {known.sec - 5, 0});
  stdfs::rename(other, plan_path_);
  EXPECT_FALSE(store.save(sample_plan("b")).has_value());
  EXPECT_EQ(slurp(plan_path_), "replaced");
}

TEST_F(DocumentStoreTest, InvalidUtf8IsAnIoError) {
  put(plan_path_, "# Plan\n\xff\xfe\n");
  PlanStore store(plan_path_);
  for (const auto& result : {store.load(), store.current()}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), StoreError::Kind::Io);
    EXPECT_EQ(result.error().message(), "store file IO failed: stream did not contain valid UTF-8");
  }
}

TEST_F(DocumentStoreTest, FailedWriteKeepsDocumentAndCache) {
  const Plan original = sample_plan("a");
  put(plan_path_, render::render(original));
  PlanStore store(plan_path_);
  ASSERT_TRUE(store.load().has_value());

  // A file-size limit below the rendered size makes the write fail.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto failed = store.save(sample_plan("b"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Io);
  EXPECT_TRUE(failed.error().message().starts_with("store file IO failed: ")) << failed.error().message();
  EXPECT_EQ(slurp(plan_path_), render::render(original));
  EXPECT_EQ(store.current()->document, original);
  EXPECT_TRUE(temps().empty()) << "the failed save's temporary file is removed";
  ASSERT_TRUE(store.save(sample_plan("b")).has_value());
}

// Every save writes a temporary file of its own: whatever stands under
// another name beside the document (another save's file in progress, or a
// link planted to steer the text elsewhere) is left as it is.
TEST_F(DocumentStoreTest, OtherFilesBesideTheDocumentAreLeftAlone) {
  const stdfs::path victim = dir_ / "victim.txt";
  put(victim, "keep me");
  const auto dir = plan_path_.parent_path();
  stdfs::create_directories(dir);
  stdfs::create_symlink(victim, dir / ".plan.md.tmp");
  stdfs::create_hard_link(victim, dir / ".plan.md.tmp.1");
  put(dir / ".plan.md.other.tmp", "another save in progress");
  PlanStore store(plan_path_);
  ASSERT_TRUE(store.save(sample_plan("g")).has_value());
  EXPECT_EQ(slurp(plan_path_), render::render(sample_plan("g")));
  EXPECT_FALSE(stdfs::is_symlink(plan_path_));
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_TRUE(stdfs::is_symlink(dir / ".plan.md.tmp"));
  EXPECT_EQ(slurp(dir / ".plan.md.other.tmp"), "another save in progress");
}

// Two stores on one file (two daemons, or a stray second instance): each
// adds steps to the plan as it last saw it, and re-reads when told the file
// changed. No save that reports success may be lost.
TEST_F(DocumentStoreTest, TwoStoresOnOneFileLoseNoSuccessfulSave) {
  put(plan_path_, render::render(Plan{}));
  constexpr int kSavesEach = 120;
  std::atomic<int> io_errors = 0;
  auto worker = [&](char name) {
    PlanStore store(plan_path_);
    for (int saved = 0; saved < kSavesEach;) {
      auto cur = store.load();
      if (!cur) {
        ++io_errors;
        continue;
      }
      Plan next = cur->document;
      next.steps.push_back(plans::testing::make_step(fmt::format("{}{}", name, saved), StepStatus::Planned));
      auto r = store.save(next);
      if (r) {
        ++saved;
      } else if (r.error().kind() == StoreError::Kind::Io) {
        ++io_errors;
        if (io_errors > 100) return;
      }
    }
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  EXPECT_EQ(io_errors.load(), 0);
  PlanStore fresh(plan_path_);
  EXPECT_EQ(fresh.load()->document.steps.size(), 2u * kSavesEach);
  EXPECT_TRUE(temps().empty());
}

TEST_F(DocumentStoreTest, BacklogStoreUsesItsOwnFormat) {
  const stdfs::path path = dir_ / "backlog.md";
  backlog::BacklogStore store(path);
  backlog::Backlog b;
  b.items.push_back({"B1", "idea", "", "", "", ""});
  ASSERT_TRUE(store.save(b).has_value());
  EXPECT_EQ(slurp(path), backlog::render::render(b));
  for (const auto& e : stdfs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".backlog.md.")) << e.path();
  }

  const FileTime known = mtime(path);
  put(path, "# Backlog\n\n## Dropped\n\n- B2: old\n");
  set_mtime(path, {known.sec + 1, known.nsec});
  EXPECT_FALSE(store.save(b).has_value());
  const auto reread = store.current();
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->document.items.at(0).id, "B2");
  EXPECT_EQ(reread->warnings, (std::vector<backlog::BacklogWarning>{{"item:B2", "dropped item has no `reason:` line"}}));
}

}  // namespace
}  // namespace moxel::plans
