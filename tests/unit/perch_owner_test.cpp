// One live owner per perch: claims, shared holders, releases and leaving.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "stores/ambient.hpp"
#include "stores/file_io.hpp"
#include "stores/home.hpp"
#include "stores/perch.hpp"
#include "stores/perch_owner.hpp"
#include "stores/perch_record.hpp"
#include "stores/process_tree.hpp"
#include "fixtures/helper_programs.hpp"
#include "fixtures/perch_record.hpp"
#include "fixtures/temp_home.hpp"

namespace mox {
namespace {

using testing::perch_record;
using testing::start_helper;

// A live process that is none of the test's own: a child started by another
// child would be, so the owners-to-be in these tests are children too.
struct Stranger {
  platform::Child child = start_helper({"sleep", "60000"});
  ~Stranger() {
    // Ending the child comes first, as waiting alone would last until its sleep ran out. The wait
    // then collects it before the test goes on.
    platform::terminate_process(child.pid());
    (void)child.drain_and_wait();
  }
  std::uint32_t pid() const { return child.pid(); }
};

class PerchOwnerTest : public testing::TempHome {
 protected:
  static PerchOwner owner(std::uint32_t pid, std::string mode = "join") {
    return PerchOwner{pid, std::move(mode), PerchState::Capsule};
  }
};

TEST_F(PerchOwnerTest, AFreshClaimWritesTheRecordAndTheReadyMarker) {
  Stranger agent;
  auto claim = claim_perch(Home::resolve(), "alice", owner(agent.pid()), OwnHolder::Replace);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  EXPECT_TRUE(claim->taken);
  const auto dir = moxery() / "alice";
  auto record = read_perch_info(dir);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->mox_id, "alice");
  EXPECT_EQ(record->mode, "join");
  EXPECT_EQ(record->state, PerchState::Capsule);
  EXPECT_EQ(std::get<std::uint32_t>(record->pid), agent.pid());
  EXPECT_EQ(record->parent_pid, std::nullopt);  // the perch lives exactly as long as the agent
  // The claim hands back the very text it stored, so a caller can later compare the file with it
  // byte for byte.
  EXPECT_EQ(read_file(dir / "info.json"), claim->record);
  EXPECT_TRUE(perch_is_online("alice"));
  EXPECT_EQ(perch_holder(PerchPaths::in(dir)), agent.pid());
}

TEST_F(PerchOwnerTest, ALiveStrangersPerchIsRefusedAndLeftAlone) {
  // Both are children of this process, hence siblings: neither is an ancestor of the other, and
  // the holder is not an ancestor of the test either.
  Stranger holder, agent;
  const auto dir = make_perch("alice");
  const auto record = perch_record(holder.pid(), "capsule");
  write(dir / "info.json", record);
  write(dir / "ready", "");
  // The choice between replacing and sharing matters only when the holder is the caller's own.
  // Against a live stranger both end in the same refusal, which names the holder's pid.
  for (auto own : {OwnHolder::Replace, OwnHolder::Share}) {
    auto claim = claim_perch(Home::resolve(), "alice", owner(agent.pid()), own);
    ASSERT_FALSE(claim.has_value());
    EXPECT_NE(claim.error().find("held by process " + std::to_string(holder.pid())), std::string::npos)
        << claim.error();
  }
  // The record is compared as text, so even a rewrite with equal meaning would fail. Leaving is
  // refused on the same ground: the agent is not the holder, and the marker has to survive the
  // attempt.
  EXPECT_EQ(read_file(dir / "info.json"), record);
  auto left = leave_perch(Home::resolve(), "alice", agent.pid());
  ASSERT_FALSE(left.has_value());
  EXPECT_TRUE(path_exists(dir / "ready"));
}

// A record whose process has ended, one without `ready`, and one whose pid is
// text hold nothing: each is taken over.
TEST_F(PerchOwnerTest, PerchesNobodyHoldsAreTakenOver) {
  // `absent_holder` is alive throughout, so in its case only the missing marker can free the
  // perch.
  Stranger agent, absent_holder;
  struct Case {
    std::string record;
    bool ready;
  };
  const std::vector<Case> cases = {
      {perch_record(testing::dead_pid(), "capsule"), true},
      {perch_record(absent_holder.pid(), "capsule"), false},
      {perch_record("\"4242\"", "live"), true},
  };
  for (const auto& c : cases) {
    const auto dir = make_perch("alice");
    write(dir / "info.json", c.record);
    // The cases share one directory, and the claim of the case before has left its marker there.
    // Without this removal the case that needs no marker would start with one.
    std::filesystem::remove(dir / "ready");
    if (c.ready) write(dir / "ready", "");
    auto claim = claim_perch(Home::resolve(), "alice", owner(agent.pid()), OwnHolder::Share);
    ASSERT_TRUE(claim.has_value()) << c.record << ": " << claim.error();
    // Share was asked for, yet the perch counts as taken: there is no live holder to share it
    // with.
    EXPECT_TRUE(claim->taken);
    EXPECT_EQ(read_perch_pid(dir), agent.pid()) << c.record;
    EXPECT_TRUE(path_exists(dir / "ready"));
  }
}

// This process and its ancestors are the caller's own: a listener started by
// the agent that joined shares the agent's perch; a repeated join rewrites it.
TEST_F(PerchOwnerTest, APerchTheCallersOwnProcessHoldsIsSharedOrReplaced) {
  const auto self = platform::current_process_id();
  const auto dir = make_perch("alice");
  const auto record = perch_record(self, "capsule");
  write(dir / "info.json", record);
  write(dir / "ready", "");
  Stranger listener;
  auto shared = claim_perch(Home::resolve(), "alice", owner(listener.pid(), "listen"), OwnHolder::Share);
  ASSERT_TRUE(shared.has_value()) << shared.error();
  // Success without taking: the caller may go on, but the perch still belongs to the holder in the
  // record, and the file stays as it was. A caller must look at `taken` before it treats the perch
  // as its own.
  EXPECT_FALSE(shared->taken);
  EXPECT_EQ(read_file(dir / "info.json"), record);

  // The same holder and the same listener as above; only the last argument differs, and now the
  // record names the listener.
  auto replaced = claim_perch(Home::resolve(), "alice", owner(listener.pid()), OwnHolder::Replace);
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_TRUE(replaced->taken);
  EXPECT_EQ(read_perch_pid(dir), listener.pid());
}

TEST_F(PerchOwnerTest, ReleaseTakesOnlyItsOwnPerchOffline) {
  Stranger first, second;
  ASSERT_TRUE(claim_perch(Home::resolve(), "alice", owner(first.pid()), OwnHolder::Replace).has_value());
  // The wrong owner goes first. Once the right one has released the perch it is offline in any
  // case, and a release by the wrong one could no longer show a difference.
  release_perch(Home::resolve(), "alice", second.pid());
  EXPECT_TRUE(perch_is_online("alice"));
  release_perch(Home::resolve(), "alice", first.pid());
  EXPECT_FALSE(perch_is_online("alice"));
  EXPECT_TRUE(path_exists(moxery() / "alice" / "info.json"));  // kept for the next owner
}

TEST_F(PerchOwnerTest, RefusesBadIds) {
  // An id becomes a directory name below the moxery, so an empty one, a parent step, a separator
  // or a drive-like colon could lead to another place. The pid passed is that of a live process,
  // which leaves the id as the reason for refusal.
  for (const char* id : {"", "..", "a/b", "c:"}) {
    EXPECT_FALSE(claim_perch(Home::resolve(), id, owner(platform::current_process_id()), OwnHolder::Replace).has_value()) << id;
    EXPECT_FALSE(leave_perch(Home::resolve(), id, platform::current_process_id()).has_value()) << id;
  }
}

TEST(ProcessTree, AChildDescendsFromThisProcess) {
  const auto self = platform::current_process_id();
  Stranger child;
  EXPECT_EQ(platform::parent_process_id(child.pid()), self);
  auto chain = ancestors_of(child.pid());
  ASSERT_FALSE(chain.empty());
  // The chain starts with the parent and leaves out the process it was asked about, which is also
  // why no process is its own ancestor below.
  EXPECT_EQ(chain.front(), self);
  EXPECT_TRUE(is_ancestor(self, child.pid()));
  EXPECT_FALSE(is_ancestor(child.pid(), self));
  EXPECT_FALSE(is_ancestor(self, self));
  // Until the child has loaded its program it may show ours.
  auto names_helper = [&] {
    const auto words = platform::process_command_line(child.pid());
    // An empty command line counts as not ready yet, and testing for it first keeps front() off an
    // empty list.
    return !words.empty() && words.front().find("mox_test_helper") != std::string::npos;
  };
  // A steady clock keeps changes of the system time from shortening or stretching the wait. The
  // limit turns a child that never loads its program into a failure below instead of an endless
  // loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!names_helper() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(names_helper());
  // For a pid without a process the answer is no value, rather than a number that could be taken
  // for a parent.
  EXPECT_EQ(platform::parent_process_id(testing::kFreePid), std::nullopt);
}

}  // namespace
}  // namespace mox
