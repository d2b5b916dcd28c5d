#include "fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

TEST(CleanPath, Table) {
  struct { const char* in; const char* out; } cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"/a/../../b", "/b"}, {"/", "/"}, {"a/./b/..", "a"}, {"", "."},
  };
  for (auto& c : cases) EXPECT_EQ(clean_path(c.in), c.out) << c.in;
}

// Whatever sits at the name, the read returns at once: a FIFO without a
// writer, a device and a socket are named in the error, a link is refused or
// followed as asked, and nothing beyond the limit is read.
TEST(ReadRegular, KindsLinksAndLimit) {
  TempDir tmp;
  write_text(tmp / "f", "12345");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "zero").c_str()), 0);
  ASSERT_EQ(::symlink("f", (tmp / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::string sock = tmp / "sock";
  ASSERT_LT(sock.size(), sizeof a.sun_path);
  strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  struct Case {
    const char* name;
    LinkRule links;
    size_t limit;
    const char* error;  // after "OP PATH": "" when the read succeeds
  } cases[] = {
      {"f", LinkRule::NoFollow, 5, ""},
      {"f", LinkRule::NoFollow, 4, "read :: larger than 4 bytes"},
      {"link", LinkRule::Follow, 5, ""},
      {"link", LinkRule::NoFollow, 5, "open :: not a regular file but a symbolic link"},
      {"fifo", LinkRule::Follow, 5, "open :: not a regular file but a FIFO"},
      {"zero", LinkRule::Follow, 1 << 20, "open :: not a regular file but a character device"},
      {"zero", LinkRule::NoFollow, 1 << 20, "open :: not a regular file but a symbolic link"},
      {"sock", LinkRule::Follow, 5, "open :: not a regular file but a socket"},
      {"dir", LinkRule::Follow, 5, "read :: Is a directory"},
      {"missing", LinkRule::Follow, 5, "open :: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string data = "old", err;
    bool ok = read_regular_file(tmp / c.name, c.links, c.limit, &data, &err);
    std::string want = c.error;
    if (!want.empty()) want.replace(want.find(" :"), 2, " " + tmp / c.name);
    EXPECT_EQ(ok, want.empty()) << c.name << ": " << err;
    EXPECT_EQ(ok ? data : err, ok ? "12345" : want) << c.name;
  }
  ::close(s);

  // Relative to an open directory, as the package stages read their files.
  UniqueFd dir(::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY));
  std::string data, err;
  EXPECT_TRUE(read_regular_at(dir.get(), "f", "shown/f", LinkRule::NoFollow, 100, &data, &err)) << err;
  EXPECT_EQ(data, "12345");
  EXPECT_FALSE(read_regular_at(dir.get(), "fifo", "shown/fifo", LinkRule::NoFollow, 100, &data, &err));
  EXPECT_EQ(err, "open shown/fifo: not a regular file but a FIFO");

  // What is opened reads as an ordinary blocking descriptor.
  UniqueFd fd = open_regular_at(AT_FDCWD, tmp / "f", "f", LinkRule::NoFollow, &err);
  ASSERT_GE(fd.get(), 0) << err;
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(PathWithin, Table) {
  struct { const char* inner; const char* outer; bool within; } cases[] = {
      {"/a/b", "/a", true},   {"/a", "/a", true},    {"/ab", "/a", false}, {"/a", "/a/b", false},
      {"/", "/", true},       {"/x", "/", true},     {"x", "/", false},    {"", "/", false},
      {"/a/b/c", "/a/b", true}, {"/a/bc/d", "/a/b", false},
  };
  for (auto& c : cases) EXPECT_EQ(path_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

TEST(RelativeInside, Table) {
  struct { const char* path; bool inside; } cases[] = {
      {"a", true},      {"a/b/c", true}, {"./a", true},  {"a/./b", true}, {"a..b", true}, {"..a/b", true},
      {"", false},      {"/a", false},   {"..", false},  {"a/../b", false}, {"a/..", false}, {"a//../b", false},
  };
  for (auto& c : cases) EXPECT_EQ(relative_inside(c.path), c.inside) << c.path;
}

// The tree's parent is resolved, its own last name kept even when it is a
// link (emptying replaces a link, never follows it).
TEST(TreeRealPath, Table) {
  TempDir tmp;
  std::string real;
  ASSERT_TRUE(resolve_existing(tmp.path, &real, nullptr));
  ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / "d/e").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("d", (tmp / "up").c_str()), 0);
  ASSERT_EQ(::symlink("/", (tmp / "d/root").c_str()), 0);
  struct { std::string path, want; } cases[] = {
      {tmp / "d/e", real + "/d/e"},
      {tmp / "d/e/", real + "/d/e"},
      {tmp / "d/e/.", real + "/d/e"},
      {tmp / "d/e//./", real + "/d/e"},
      {tmp / "up/e", real + "/d/e"},          // a link on the way is followed
      {tmp / "up", real + "/up"},             // the last name is kept
      {tmp / "d/root", real + "/d/root"},     // also when it leads to the root
      {tmp / "d/e/..", real + "/d"},          // ".." leaves no name of its own
      {tmp / "missing/x", real + "/missing/x"},
      {"/", "/"},
  };
  for (auto& c : cases) {
    std::string got, err;
    ASSERT_TRUE(tree_real_path(c.path, &got, &err)) << c.path << ": " << err;
    EXPECT_EQ(got, c.want) << c.path;
  }
}

// Inside the tree as its root: absolute links start again at the top, ".."
// stops there, and a loop, a missing part or a file on the way fail.
TEST(ResolveInTree, Table) {
  TempDir tmp;
  write_text(tmp / "usr/lib/libz.so.1.3", "x");
  ASSERT_EQ(::symlink("libz.so.1.3", (tmp / "usr/lib/libz.so.1").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/lib", (tmp / "lib").c_str()), 0);
  ASSERT_EQ(::symlink("../../../../usr", (tmp / "usr/lib/up").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (tmp / "loop").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (tmp / "etc").c_str()), 0);
  struct { const char* rel; bool ok; const char* out; int error; } cases[] = {
      {"usr/lib/libz.so.1.3", true, "usr/lib/libz.so.1.3", 0},
      {"usr/lib/libz.so.1", true, "usr/lib/libz.so.1.3", 0},
      {"lib/libz.so.1", true, "usr/lib/libz.so.1.3", 0},   // an absolute link, from the tree's top
      {"usr/lib/up/lib", true, "usr/lib", 0},              // ".." never above the top
      {"../../usr/./lib", true, "usr/lib", 0},
      {"", true, "", 0},
      {"etc/passwd", false, "", ELOOP},                    // etc -> /etc is the tree's own etc again, never the host's
      {"loop", false, "", ELOOP},
      {"usr/missing", false, "", ENOENT},
      {"usr/lib/libz.so.1.3/x", false, "", ENOTDIR},      // a file is no directory
  };
  for (auto& c : cases) {
    std::string out = "unset", err;
    EXPECT_EQ(resolve_in_tree(tmp.path, c.rel, &out, &err), c.ok) << c.rel;
    if (c.ok) EXPECT_EQ(out, c.out) << c.rel;
    EXPECT_EQ(err, c.ok ? "" : sys_error("resolve", tmp / c.rel, c.error)) << c.rel;
  }
}

// A link's target as it stands, whatever size lstat told; a name that is
// gone is told as a readlink failure.
TEST(LinkTargetAt, ReadsTheTarget) {
  TempDir tmp;
  ASSERT_EQ(::symlink("libpng16.la", (tmp / "libpng.la").c_str()), 0);
  struct stat st;
  ASSERT_EQ(::lstat((tmp / "libpng.la").c_str(), &st), 0);
  std::string target, err;
  UniqueFd dir(::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(link_target_at(dir.get(), "libpng.la", st, &target, &err)) << err;
  EXPECT_EQ(target, "libpng16.la");
  st.st_size = 0;  // a file system that tells no size
  ASSERT_TRUE(link_target_at(AT_FDCWD, tmp / "libpng.la", st, &target, &err)) << err;
  EXPECT_EQ(target, "libpng16.la");
  EXPECT_FALSE(link_target_at(dir.get(), "gone", st, &target, &err));
  EXPECT_EQ(err, "readlink gone: No such file or directory");
}

// The same rules over entries the caller holds: what is missing is told as
// the path to look for elsewhere, the unresolved rest behind it; a file on
// the way, an empty link or a loop leave nothing to look for.
TEST(ResolveTreePath, Table) {
  const std::map<std::string, TreeNode> tree = {
      {"usr", {S_IFDIR, ""}},
      {"usr/lib", {S_IFDIR, ""}},
      {"usr/lib/libpng16.so.16", {S_IFREG, ""}},
      {"usr/lib/libpng.so", {S_IFLNK, "libpng16.so.16"}},
      {"usr/lib/libpng16.la", {S_IFREG, ""}},
      {"usr/lib/libpng.la", {S_IFLNK, "libpng16.la"}},
      {"lib", {S_IFLNK, "usr/lib"}},
      {"bin", {S_IFLNK, "/usr/bin"}},
      {"empty", {S_IFLNK, ""}},
      {"loop", {S_IFLNK, "/loop"}},
  };
  TreeLookup lookup = [&](const std::string& rel, TreeNode* node) {
    auto it = tree.find(rel);
    if (it == tree.end()) return false;
    *node = it->second;
    return true;
  };
  struct { const char* path; bool ok; const char* out; const char* missing; } cases[] = {
      {"/usr/lib/libpng.so", true, "usr/lib/libpng16.so.16", ""},
      {"/lib/libpng.la", true, "usr/lib/libpng16.la", ""},
      {"/", true, "", ""},
      {"/bin/sh", false, "", "/usr/bin/sh"},             // what the machine must have
      {"/lib/libz.so.1", false, "", "/usr/lib/libz.so.1"},
      {"/etc/../etc/ld.so.conf", false, "", "/etc/../etc/ld.so.conf"},  // the rest is left to the machine
      {"/usr/lib/libpng16.la/x", false, "", ""},        // a file is no directory
      {"/empty/x", false, "", ""},
      {"/loop", false, "", ""},
  };
  for (auto& c : cases) {
    std::string out = "unset", missing = "unset";
    EXPECT_EQ(resolve_tree_path(c.path, lookup, &out, &missing), c.ok) << c.path;
    if (c.ok) EXPECT_EQ(out, c.out) << c.path;
    EXPECT_EQ(missing, c.missing) << c.path;
  }
}

// A failing helper names the call and the path, in the words of the errno
// it met; unlink_non_dir leaves a directory (or nothing) without failing.
TEST(FsErrors, Table) {
  TempDir tmp;
  write_text(tmp / "f", "x");
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);
  UniqueFd file(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd write_only(::open((tmp / "f").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  ASSERT_GE(write_only.get(), 0);
  std::vector<std::string> names;
  std::string data;
  struct Case {
    const char* what;
    std::function<bool(std::string*)> call;
    std::string want;  // "" when it succeeds
  } cases[] = {
      {"list_dir missing", [&](std::string* e) { return list_dir(tmp / "none", &names, e); },
       "open " + tmp / "none" + ": No such file or directory"},
      {"list_dir file", [&](std::string* e) { return list_dir(tmp / "f", &names, e); },
       "open " + tmp / "f" + ": Not a directory"},
      {"list_dir_fd file", [&](std::string* e) { return list_dir_fd(file.get(), "f", &names, e, "readdir"); },
       "readdir f: Not a directory"},
      {"read_fd write-only", [&](std::string* e) { return read_fd(write_only.get(), "f", &data, e); },
       "read f: Bad file descriptor"},
      {"write_all read-only", [&](std::string* e) { return write_all(file.get(), "y", "f", e); },
       "write f: Bad file descriptor"},
      {"make_dirs below a file", [&](std::string* e) { return make_dirs(tmp / "f/a/b", 0755, e); },
       "mkdir " + tmp / "f/a/b" + ": Not a directory"},
      {"make_dirs over a file", [&](std::string* e) { return make_dirs(tmp / "f", 0755, e); },
       "mkdir " + tmp / "f" + ": File exists"},
      {"make_dirs made", [&](std::string* e) { return make_dirs(tmp / "dir/a/b/", 0755, e); }, ""},
      {"unlink_non_dir below a file", [&](std::string* e) { return unlink_non_dir(tmp / "f/x", e); },
       "lstat " + tmp / "f/x" + ": Not a directory"},
      {"unlink_non_dir directory", [&](std::string* e) { return unlink_non_dir(tmp / "dir", e); }, ""},
      {"unlink_non_dir missing", [&](std::string* e) { return unlink_non_dir(tmp / "none", e); }, ""},
      {"open_fresh directory", [&](std::string* e) { return open_fresh("dir", 0644, e, tmp.path + "/").get() >= 0; },
       "open dir: Is a directory"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(c.call(&err), c.want.empty()) << c.what;
    EXPECT_EQ(err, c.want) << c.what;
  }
  EXPECT_TRUE(isDir(tmp / "dir/a/b"));
}

// The way down is taken without a link, and what stops it comes back as its
// errno: the callers tell a missing directory from the rest.
TEST(OpenDirBeneath, Table) {
  TempDir tmp;
  ASSERT_TRUE(make_dirs(tmp / "a/b", 0755));
  write_text(tmp / "a/f", "x");
  ASSERT_EQ(::symlink("a", (tmp / "link").c_str()), 0);
  UniqueFd root(::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(root.get(), 0);
  struct { std::vector<std::string> comps; size_t count; int errnum; } cases[] = {
      {{"a", "b"}, 2, 0},
      {{"a", ".", "b"}, 3, 0},
      {{"a", "b", "missing"}, 2, 0},  // only the first `count` are opened
      {{}, 0, 0},
      {{"a", "missing"}, 2, ENOENT},
      {{"a", "f"}, 2, ENOTDIR},
      {{"link", "b"}, 2, ENOTDIR},  // a link is not opened as a directory
      {{"a", "..", "a"}, 3, EXDEV},
  };
  for (auto& c : cases) {
    OpenedDir d = open_dir_beneath(root.get(), c.comps, c.count);
    EXPECT_EQ(d.errnum, c.errnum) << c.comps.size() << " " << c.count;
    EXPECT_EQ(d.fd.get() >= 0, c.errnum == 0);
  }
}

// Only the parts of processes that no longer run go: not this process's, not
// a running one's, and nothing that is not PATH.part.PID.
TEST(StaleParts, Table) {
  TempDir tmp;
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string me = std::to_string(::getpid()), gone = std::to_string(dead);
  struct { std::string name; bool stays; } cases[] = {
      {"f.lz.part." + gone, false},
      {"f.lz.part." + me, true},
      {"f.lz.part.1", true},                  // init runs
      {"f.lz.part.x" + gone, true},
      {"f.lz.part.", true},
      {"f.lz.part.1234567890", true},         // more digits than a pid has
      {"g.lz.part." + gone, true},            // another file's
      {"f.lz", true},
  };
  for (auto& c : cases) write_text(tmp / c.name, "x");
  ASSERT_EQ(::mkdir((tmp / ("f.lz.part.0" + gone)).c_str(), 0700), 0);  // a directory goes too
  remove_stale_parts(tmp / "f.lz");
  for (auto& c : cases) EXPECT_EQ(path_exists(tmp / c.name), c.stays) << c.name;
  EXPECT_FALSE(path_exists(tmp / ("f.lz.part.0" + gone)));
}

TEST(CopyFile, UnreadableSource) {
  TempDir tmp;
  bool ok = true;
  std::string src = tmp / "yok.txt";
  Outcome o = run_stage([&] { ok = copy_file(src, tmp / "hedef.txt"); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(o.out, "open " + src + ": No such file or directory\n");
  EXPECT_FALSE(path_exists(tmp / "hedef.txt"));
}

TEST(RealPath, Table) {
  TempDir tmp;
  std::string real;
  ASSERT_TRUE(resolve_existing(tmp.path, &real, nullptr));
  write_text(tmp / "d/f", "x");
  ASSERT_EQ(::symlink("d/f", (tmp / "l").c_str()), 0);
  ASSERT_EQ(::symlink("yok", (tmp / "dangling").c_str()), 0);
  struct { std::string path; bool ok; std::string out; int error; } cases[] = {
      {tmp / "d/f", true, real + "/d/f", 0},
      {tmp / "d/./../d/f", true, real + "/d/f", 0},
      {tmp / "l", true, real + "/d/f", 0},
      {tmp / "yok", false, "", ENOENT},
      {tmp / "dangling", false, "", ENOENT},
      {tmp / "d/f/x", false, "", ENOTDIR},
  };
  for (auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(real_path(c.path, &out, &err), c.ok) << c.path;
    EXPECT_EQ(path_missing(c.path), c.error == ENOENT) << c.path;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.path;
    } else {
      EXPECT_EQ(err, sys_error("realpath", c.path, c.error)) << c.path;
    }
  }
}
