// The PostgreSQL metadata and content stores against a real server: the
// records of a commit, directory versions made in place and forked, writers
// on several connections at once, contents stored once per hash and
// collected when unused, and the connection lost at the commit point.

#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "ostrel_pg_fixture.h"
#include "ostrel_test_support.h"
#include "pg_conn.h"
#include "postgres.h"

using namespace ostrel::fs;
using namespace ostrel::fs::pg;
using ostrel_test::chain_text;

namespace {

std::string take(ostrel_error *err) {
  std::string text = chain_text(err);
  ostrel_error_clear(err);
  return text;
}

apr_status_t code_of(ostrel_error *err) {
  apr_status_t code = err ? err->apr_err : 0;
  ostrel_error_clear(err);
  return code;
}

#define OK(expr) ASSERT_EQ(take(expr), "")

int db_counter = 0;

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_NEED_POSTGRES(cluster);
    cluster_ = &cluster;
    conninfo_ = cluster.createdb("t" + std::to_string(getpid()) + "_" + std::to_string(++db_counter));
    OK(create_meta(conninfo_, "repo", "2026-12-10T00:00:00.000000Z", 2000, &meta_));
  }
  void TearDown() override { ostrel_fs__set_fault_hook(nullptr); }

  // Commits revision youngest + 1 adding file NAME (content 0) under the
  // root of the youngest revision.
  ostrel_error *commit_file(MetaStore &meta, const std::string &name, ostrel_revnum *made) {
    std::unique_ptr<Writer> w;
    OSTREL_ERR(meta.begin_writer(true, &w));
    Snapshot &reads = w->reads();
    ostrel_revnum base = reads.youngest();
    int64_t root_id;
    bool found;
    OSTREL_ERR(reads.revision_root(base, &root_id, &found));
    NodeRow root;
    OSTREL_ERR(reads.node(root_id, root));
    int64_t id;
    OSTREL_ERR(w->first_free_node_id(&id));
    NodeRow file;
    file.id = id;
    file.kind = 1;
    file.nid = id;
    file.line = id;
    file.created_rev = base + 1;
    View made_view;
    OSTREL_ERR(w->write_dir(root.dir, {DirChange{name, id, 1}}, base + 1, &made_view));
    NodeRow new_root = root;
    new_root.id = id + 1;
    new_root.pred = root.id;
    new_root.created_rev = base + 1;
    new_root.dir = made_view;
    OSTREL_ERR(w->add_nodes({file, new_root}));
    OSTREL_ERR(w->add_changed_paths(base + 1, {ChangedPath{"/" + name, 0, 1, 1, 0, {}, {}}}));
    OSTREL_ERR(w->add_revision(base + 1, new_root.id, {{"ostrel:log", "add " + name}}));
    OSTREL_ERR(w->commit());
    *made = base + 1;
    return OSTREL_NO_ERROR;
  }

  ostrel_error *names_at(MetaStore &meta, ostrel_revnum rev, std::string *names) {
    std::unique_ptr<Snapshot> s;
    OSTREL_ERR(meta.snapshot(&s));
    int64_t root_id;
    bool found;
    OSTREL_ERR(s->revision_root(rev, &root_id, &found));
    if (!found) return ostrel_error_create(OSTREL_ERR_FS_NO_SUCH_REVISION, nullptr, "no revision");
    NodeRow root;
    OSTREL_ERR(s->node(root_id, root));
    std::map<std::string, Child> entries;
    OSTREL_ERR(s->list(root.dir, entries));
    names->clear();
    for (auto &[n, c] : entries) *names += n + " ";
    return OSTREL_NO_ERROR;
  }

  ostrel_test::PgCluster *cluster_ = nullptr;
  std::string conninfo_;
  std::unique_ptr<MetaStore> meta_;
};

TEST(PgConninfo, PasswordsAndMalformedInfoAreRefused) {
  struct Case {
    const char *conninfo;
    const char *error;  // "" accepted
  } cases[] = {
      {"host=/run/pg dbname=r1", ""},
      {"service=repos dbname=r1", ""},
      {"postgresql://alice@db.example/r1", ""},
      {"host=/run/pg dbname=r1 password=hunter2", "holds a password"},
      {"postgresql://alice:hunter2@db.example/r1", "holds a password"},
      {"host=/run/pg dbname", "malformed"},
      {"colour=blue", "malformed"},
  };
  for (const Case &c : cases) {
    std::string shown;
    std::string got = take(check_conninfo(c.conninfo, &shown));
    if (!*c.error) {
      EXPECT_EQ(got, "") << c.conninfo;
      EXPECT_EQ(shown.find("hunter2"), std::string::npos);
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.conninfo << ": " << got;
      EXPECT_EQ(got.find("hunter2"), std::string::npos) << got;
    }
  }
}

TEST_F(PgStoreTest, NewStoreHoldsRevisionZero) {
  std::unique_ptr<Snapshot> s;
  OK(meta_->snapshot(&s));
  EXPECT_EQ(s->youngest(), 0);
  int64_t root;
  bool found;
  OK(s->revision_root(0, &root, &found));
  ASSERT_TRUE(found);
  NodeRow row;
  OK(s->node(root, row));
  EXPECT_EQ(row.kind, 2);
  std::map<std::string, std::string> props;
  OK(s->revision_props(0, props));
  EXPECT_EQ(props["ostrel:date"], "2026-12-10T00:00:00.000000Z");
  std::optional<ostrel_revnum> origin;
  OK(s->node_origin(1, &origin));
  EXPECT_EQ(origin, std::optional<ostrel_revnum>(0));
  OK(s->revision_root(1, &root, &found));
  EXPECT_FALSE(found);
  OK(meta_->check_integrity());

  // A second repository in the same database is refused.
  std::unique_ptr<MetaStore> again;
  EXPECT_NE(take(create_meta(conninfo_, "repo", "x", 1000, &again)).find("not empty"),
            std::string::npos);
  std::unique_ptr<MetaStore> opened;
  OK(open_meta(conninfo_, "repo", 1000, &opened));
  EXPECT_EQ(opened->format(), kPostgresFormat);
}

TEST_F(PgStoreTest, DirectoryVersionsInPlaceAndForked) {
  ostrel_revnum r;
  OK(commit_file(*meta_, "a", &r));
  OK(commit_file(*meta_, "b", &r));
  ASSERT_EQ(r, 2);
  std::string names;
  OK(names_at(*meta_, 1, &names));
  EXPECT_EQ(names, "a ");
  OK(names_at(*meta_, 2, &names));
  EXPECT_EQ(names, "a b ");

  // A change to revision 1's root (no longer the newest state of its key)
  // forks a key; deleting there hides the parent's entry.
  std::unique_ptr<Writer> w;
  OK(meta_->begin_writer(true, &w));
  int64_t root1;
  bool found;
  OK(w->reads().revision_root(1, &root1, &found));
  NodeRow old_root;
  OK(w->reads().node(root1, old_root));
  View forked;
  OK(w->write_dir(old_root.dir, {DirChange{"c", 1, 2}, DirChange{"a", 0, 0}}, 3, &forked));
  EXPECT_NE(forked.dkey, old_root.dir.dkey);
  Child c;
  OK(w->reads().lookup(forked, "c", c));
  EXPECT_EQ(c.id, 1);
  OK(w->reads().lookup(forked, "a", c));
  EXPECT_EQ(c.id, 0);
  // A second change to the version just made, in the same writer, extends it.
  View again;
  OK(w->write_dir(forked, {DirChange{"c", 0, 0}, DirChange{"d", 1, 2}}, 3, &again));
  EXPECT_EQ(again.dkey, forked.dkey);
  std::map<std::string, Child> entries;
  OK(w->reads().list(again, entries));
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("d"), 1u);
  w->rollback();
  // The rolled-back writer left nothing.
  OK(names_at(*meta_, 1, &names));
  EXPECT_EQ(names, "a ");
  OK(meta_->check_integrity());
}

TEST_F(PgStoreTest, ManyRowsGoThroughCopy) {
  std::unique_ptr<Writer> w;
  OK(meta_->begin_writer(true, &w));
  std::vector<DirChange> changes;
  std::vector<NodeRow> nodes;
  int64_t id;
  OK(w->first_free_node_id(&id));
  for (int i = 0; i < 500; ++i) {
    NodeRow n;
    n.id = id + i;
    n.kind = 1;
    n.nid = n.line = n.id;
    n.created_rev = 1;
    // Names that COPY's text format must escape.
    n.props = std::string("p\t\\\n") + std::to_string(i);
    nodes.push_back(n);
    changes.push_back(DirChange{"f\\" + std::to_string(i) + "\t", n.id, 1});
  }
  View made;
  OK(w->write_dir(View{}, changes, 1, &made));
  NodeRow root;
  root.id = id + 500;
  root.kind = 2;
  root.nid = 1;
  root.line = 1;
  root.pred = 1;
  root.created_rev = 1;
  root.dir = made;
  nodes.push_back(root);
  OK(w->add_nodes(nodes));
  OK(w->add_revision(1, root.id, {}));
  OK(w->commit());
  std::unique_ptr<Snapshot> s;
  OK(meta_->snapshot(&s));
  std::map<std::string, Child> entries;
  OK(s->list(made, entries));
  EXPECT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries["f\\7\t"].id, id + 7);
  NodeRow n;
  OK(s->node(id + 7, n));
  EXPECT_EQ(n.props, "p\t\\\n7");
}

TEST_F(PgStoreTest, WritersOnManyConnectionsMakeGapFreeRevisions) {
  constexpr int kThreads = 4, kCommits = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::string first_error;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<MetaStore> meta;
      ostrel_error *err = open_meta(conninfo_, "repo", 20000, &meta);
      for (int i = 0; i < kCommits && !err; ++i) {
        ostrel_revnum r;
        err = commit_file(*meta, "t" + std::to_string(t) + "-" + std::to_string(i), &r);
      }
      if (err) {
        std::lock_guard<std::mutex> lock(mutex);
        first_error = take(err);
        ++failures;
      }
    });
  }
  for (auto &th : threads) th.join();
  ASSERT_EQ(failures, 0) << first_error;
  std::unique_ptr<Snapshot> s;
  OK(meta_->snapshot(&s));
  EXPECT_EQ(s->youngest(), kThreads * kCommits);
  std::string names;
  OK(names_at(*meta_, kThreads * kCommits, &names));
  EXPECT_EQ(std::count(names.begin(), names.end(), ' '), kThreads * kCommits);
  OK(meta_->check_integrity());
}

TEST_F(PgStoreTest, ContentsAreStoredOncePerHashAndCollectedWhenUnused) {
  auto contents = make_contents(conninfo_, "repo");
  std::unique_ptr<Appender> app;
  OK(contents->open_appender(&app, nullptr));
  ContentRef kept, again, unused;
  OK(app->append("kept bytes", 10, &kept));
  OK(app->append("kept bytes", 10, &again));
  OK(app->append("never named", 11, &unused));
  EXPECT_EQ(kept.w[0], again.w[0]);
  OK(app->sync());
  std::string got;
  OK(contents->read(kept, got));
  EXPECT_EQ(got, "kept bytes");

  {
    std::unique_ptr<Writer> w;
    OK(meta_->begin_writer(true, &w));
    int64_t id;
    ChunkRow chunk;
    chunk.raw_len = 10;
    chunk.ref = kept;
    OK(w->add_content(ContentRow{"00", 10, 1, 0, 0, false}, {chunk}, 0, &id));
    OK(w->commit());
  }
  // Within the grace period nothing goes; after it, only the unnamed chunk.
  Collected collected;
  OK(collect_unreferenced(conninfo_, "repo", 3600, 2000, &collected));
  EXPECT_EQ(collected.chunks, 0);
  OK(collect_unreferenced(conninfo_, "repo", 0, 2000, &collected));
  EXPECT_EQ(collected.chunks, 1);
  EXPECT_EQ(collected.bytes, 11);
  OK(contents->read(kept, got));
  std::string err = take(contents->read(unused, got));
  EXPECT_NE(err.find("is missing"), std::string::npos) << err;

  // A revision naming a chunk collected after its upload is refused whole.
  std::unique_ptr<Writer> w;
  OK(meta_->begin_writer(true, &w));
  int64_t id;
  ChunkRow chunk;
  chunk.ref = unused;
  OK(w->add_content(ContentRow{"01", 11, 1, 0, 0, false}, {chunk}, 0, &id));
  OK(w->add_revision(1, 1, {}));
  err = take(w->commit());
  EXPECT_NE(err.find("removed as unused"), std::string::npos) << err;
  bool found;
  ContentRow row;
  std::unique_ptr<Snapshot> s;
  OK(meta_->snapshot(&s));
  OK(s->content(id, row, &found));
  EXPECT_FALSE(found);
}

// The fault hook can only be a plain function: the test's state is global.
std::string hook_conninfo;
std::function<void()> hook_action;
ostrel_error *at_commit_point(const char *point) {
  if (std::string(point) == "pg-before-commit" && hook_action) {
    auto action = std::move(hook_action);
    hook_action = nullptr;
    action();
  }
  return nullptr;
}

TEST_F(PgStoreTest, ConnectionCutBeforeCommitIsAClearFailure) {
  // Another session ends the writer's backend just before COMMIT: the
  // transaction is gone, the store finds no revision with its token and
  // says so; the next commit through the same store works.
  hook_action = [this] {
    PGconn *c = PQconnectdb(conninfo_.c_str());
    PQclear(PQexec(c, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                      "datname = current_database() AND pid <> pg_backend_pid() AND "
                      "state LIKE 'idle in transaction%'"));
    PQfinish(c);
  };
  ostrel_fs__set_fault_hook(at_commit_point);
  ostrel_revnum r;
  std::string err = take(commit_file(*meta_, "lost", &r));
  EXPECT_NE(err.find("Revision 1 was not committed"), std::string::npos) << err;
  EXPECT_NE(err.find(cluster_->dir()), std::string::npos) << "names the server: " << err;
  OK(commit_file(*meta_, "next", &r));
  EXPECT_EQ(r, 1);
  std::string names;
  OK(names_at(*meta_, 1, &names));
  EXPECT_EQ(names, "next ");
}

bool answer_was_lost = false;
ostrel_error *answer_lost(const char *point) {
  if (std::string(point) != "pg-commit-answer") return nullptr;
  ostrel_fs__set_fault_hook(nullptr);  // once
  answer_was_lost = true;
  return ostrel_error_create(OSTREL_ERR_FS_GENERAL, nullptr, "the answer to COMMIT was lost");
}

TEST_F(PgStoreTest, ConnectionLostAfterTheServerCommittedIsASuccess) {
  // The server carried out the COMMIT; its answer never came.  The store
  // finds the revision by its token and reports the commit made, keeps
  // taking writes, and the revision is there once and whole.
  ostrel_revnum r = 0;
  OK(commit_file(*meta_, "before", &r));
  ostrel_fs__set_fault_hook(answer_lost);
  OK(commit_file(*meta_, "landed", &r));
  ASSERT_TRUE(answer_was_lost);
  EXPECT_EQ(r, 2);
  EXPECT_EQ(meta_->refused(), nullptr);
  std::string names;
  OK(names_at(*meta_, 2, &names));
  EXPECT_EQ(names, "before landed ");
  OK(commit_file(*meta_, "next", &r));
  EXPECT_EQ(r, 3);
  std::unique_ptr<MetaStore> fresh;
  OK(open_meta(conninfo_, "repo", 2000, &fresh));
  OK(names_at(*fresh, 3, &names));
  EXPECT_EQ(names, "before landed next ");
  OK(fresh->check_integrity());
}

TEST_F(PgStoreTest, ServerDownAtCommitIsUncertainThenRecovers) {
  ostrel_revnum r;
  OK(commit_file(*meta_, "before", &r));
  hook_action = [this] { ASSERT_EQ(cluster_->crash(), 0); };
  ostrel_fs__set_fault_hook(at_commit_point);
  ostrel_error *err = commit_file(*meta_, "during", &r);
  ASSERT_NE(err, nullptr);
  std::string text = chain_text(err);
  EXPECT_EQ(err->apr_err, OSTREL_ERR_FS_UNCERTAIN) << text;
  ostrel_error_clear(err);
  EXPECT_NE(text.find("is unknown"), std::string::npos) << text;
  EXPECT_EQ(text.find(cluster_->password()), std::string::npos) << text;
  // This store writes no more; a new one, once the server is back, sees
  // that nothing was committed and commits.
  EXPECT_NE(meta_->refused(), nullptr);
  EXPECT_EQ(code_of(commit_file(*meta_, "refused", &r)), OSTREL_ERR_FS_UNCERTAIN);
  ASSERT_EQ(cluster_->restart(), 0);
  std::unique_ptr<MetaStore> fresh;
  OK(open_meta(conninfo_, "repo", 2000, &fresh));
  OK(commit_file(*fresh, "after", &r));
  EXPECT_EQ(r, 2);
  std::string names;
  OK(names_at(*fresh, 2, &names));
  EXPECT_EQ(names, "after before ");
  OK(fresh->check_integrity());
}

// The open transactions a sweep would purge, judged with every process id
// said to be ALIVE or not (what the local check would say).
ostrel_error *dead_txns(MetaStore &meta, bool alive, std::vector<int64_t> *ids) {
  std::unique_ptr<Writer> w;
  OSTREL_ERR(meta.begin_writer(false, &w));
  OSTREL_ERR(w->dead_txns([alive](int64_t) { return alive; }, ids));
  w->rollback();
  return OSTREL_NO_ERROR;
}

TEST_F(PgStoreTest, OpenTransactionsAreJudgedByTheirOwnersSessionsNotByProcessIds) {
  // Another process opens a transaction and stays; then it is killed.
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  const pid_t owner = fork();
  if (owner == 0) {
    close(ready[0]);
    close(hold[1]);
    std::unique_ptr<MetaStore> meta;
    std::unique_ptr<Writer> w;
    int64_t id = 0;
    ostrel_error *err = open_meta(conninfo_, "repo", 2000, &meta);
    if (!err) err = meta->begin_writer(false, &w);
    if (!err) err = w->add_txn(getpid(), 0, &id);
    if (!err) err = w->commit();
    if (err) {
      std::fprintf(stderr, "owner: %s\n", take(err).c_str());
      _exit(1);
    }
    if (write(ready[1], &id, sizeof id) != sizeof id) _exit(1);
    char c;
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  int64_t id = 0;
  ASSERT_EQ(read(ready[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
  close(ready[0]);

  // Its process id means nothing here (it could be another machine's, or
  // another pid namespace's): the transaction lives while its owner does.
  std::vector<int64_t> dead;
  OK(dead_txns(*meta_, false, &dead));
  EXPECT_EQ(std::count(dead.begin(), dead.end(), id), 0) << "a live owner's transaction";

  // Killed, it is dead wherever its row says it ran, whatever a local
  // check of its process id would say.
  kill(owner, SIGKILL);
  int status;
  ASSERT_EQ(waitpid(owner, &status, 0), owner);
  close(hold[1]);
  PGconn *c = PQconnectdb(conninfo_.c_str());
  PQclear(PQexec(c, ("UPDATE txn SET host = 'another-machine' WHERE id = " + std::to_string(id)).c_str()));
  PQfinish(c);
  // The server ends the session once it sees the socket closed.
  for (int i = 0; i < 100; ++i) {
    OK(dead_txns(*meta_, true, &dead));
    if (std::count(dead.begin(), dead.end(), id)) break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(std::count(dead.begin(), dead.end(), id), 1) << "a killed owner's transaction";

  // This store's own open transaction lives through every sweep.
  std::unique_ptr<Writer> w;
  int64_t mine;
  OK(meta_->begin_writer(false, &w));
  OK(w->add_txn(getpid(), 0, &mine));
  OK(w->commit());
  std::unique_ptr<MetaStore> other;
  OK(open_meta(conninfo_, "repo", 2000, &other));
  OK(dead_txns(*other, false, &dead));
  EXPECT_EQ(std::count(dead.begin(), dead.end(), mine), 0);
  OK(meta_->begin_writer(false, &w));
  OK(w->purge_txn(mine));
  OK(w->commit());
}

TEST_F(PgStoreTest, UnreachableServerIsNamedWithoutPassword) {
  std::string bad = conninfo_;
  bad.replace(bad.find("host=") + 5, 0, "/nonexistent");
  std::unique_ptr<MetaStore> meta;
  ostrel_error *err = open_meta(bad, "repo", 1000, &meta);
  ASSERT_NE(err, nullptr);
  std::string text = take(err);
  EXPECT_NE(text.find("Cannot reach the PostgreSQL server of repository 'repo'"),
            std::string::npos) << text;
  EXPECT_NE(text.find("/nonexistent"), std::string::npos) << text;
  EXPECT_EQ(text.find(cluster_->password()), std::string::npos) << text;
}

}  // namespace
