#include "fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
  UniqueFd fd(open_regular_at(AT_FDCWD, tmp / "f", "f", LinkRule::NoFollow, &err));
  ASSERT_GE(fd.get(), 0) << err;
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}
