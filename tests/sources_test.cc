#include "sources.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fs.h"
#include "log.h"
#include "test_util.h"

namespace {


// A logger line carrying exactly `msg` after its "YYYY/MM/DD HH:MM:SS " stamp.
bool has_log_line(const std::string& text, const std::string& msg) {
  for (const auto& l : lines_of(text))
    if (l.size() == 20 + msg.size() && l.compare(20, std::string::npos, msg) == 0 && l[4] == '/') return true;
  return false;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
  }
  return out;
}

// A loopback HTTP/1.1 server on its own thread. Paths: /missing (404 for
// everything), /note404 (a 200 whose header line says "404 Not Found"),
// /broken (200 to HEAD, 500 with an error page to GET), /truncated (a body
// cut short), /moved (302 to /ok),
// anything else 200 with `body`.
struct HttpServer {
  int lfd = -1;
  int port = 0;
  std::string body = "payload\n";
  std::atomic<int> heads{0}, gets{0};
  std::thread th;

  HttpServer() {
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 16) != 0) abort();
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    shutdown(lfd, SHUT_RDWR);  // wakes accept()
    th.join();
    close(lfd);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  void serve() {
    for (;;) {
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::istringstream first(req);
      std::string method, path;
      first >> method >> path;
      bool head = method == "HEAD";
      (head ? heads : gets)++;
      std::string status = "200 OK", extra, content = body;
      if (path == "/missing") {
        status = "404 Not Found", content = "not here\n";
      } else if (path == "/note404") {
        extra = "X-Note: 404 Not Found\r\n";
      } else if (path == "/broken" && !head) {
        status = "500 Internal Server Error", content = "<html>error page</html>\n";
      } else if (path == "/truncated" && !head) {
        // Promises more than it sends, then hangs up: curl keeps a partial file.
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + body;
        write_all(c, resp);
        close(c);
        continue;
      } else if (path == "/moved") {
        status = "302 Found", extra = "Location: /ok\r\n", content = "";
      }
      std::string resp = "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: " + std::to_string(content.size()) +
                         "\r\nConnection: close\r\n\r\n";
      if (!head) resp += content;
      write_all(c, resp);
      close(c);
    }
  }
};

class SourcesTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ::Run run;  // gtest's Test has a Run() of its own
  std::string log_path;

  void SetUp() override {
    // Blanks in the directories check that paths reach the tools as one word.
    run.src_dir = tmp / "derle dizin/";
    run.sources_dir = tmp / "kaynak dizin/";
    ASSERT_TRUE(make_dirs(run.src_dir, 0755));
    ASSERT_TRUE(make_dirs(run.sources_dir, 0755));
    log_path = tmp / "run.log";
    run.log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(run.log_fd, 0);
    setenv("no_proxy", "127.0.0.1", 1);
  }
  void TearDown() override { close(run.log_fd); }

  // Runs `f` with its output captured; the run log is emptied first.
  Outcome call(const std::function<void()>& f) {
    if (ftruncate(run.log_fd, 0) != 0) ADD_FAILURE() << "ftruncate";
    Outcome o = run_stage(f);
    o.log = read_text(log_path);
    return o;
  }

  Talimat recipe(std::vector<Source> sources, std::vector<Hash> hashes = {}) {
    Talimat t;
    t.name = "paket";
    t.version = "1.0";
    t.archive = run.src_dir + "paket-1.0";
    for (size_t i = 0; i < sources.size(); ++i) sources[i].order = std::to_string(i + 1);
    t.sources = std::move(sources);
    t.hashes = std::move(hashes);
    return t;
  }

  Source url(const std::string& address, const std::string& name, bool extract = true) {
    return Source{address, run.sources_dir + name, "url", "", extract};
  }
};

// ---- fetching ----

TEST_F(SourcesTest, UrlDownloadThenCacheHit) {
  write_text(tmp / "up/paket-1.0.tar.gz", "archive bytes");
  Talimat t = recipe({url("file://" + tmp / "up/paket-1.0.tar.gz", "paket-1.0.tar.gz")});
  Outcome o = call([&] { fetch_sources(run, t); });
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(read_text(t.sources[0].store), "archive bytes");
  EXPECT_EQ(entries(run.sources_dir), std::set<std::string>{"paket-1.0.tar.gz"});  // no temporary left
  EXPECT_NE(o.log.find("curl --globoff --fail --progress-bar -L file://"), std::string::npos) << o.log;

  // Second run: the store is reused without touching the address at all.
  t.sources[0].path = "file://" + tmp / "gone.tar.gz";
  o = call([&] { fetch_sources(run, t); });
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(has_log_line(o.log, "dosya zaten var: " + t.sources[0].store)) << o.log;
  EXPECT_EQ(o.log.find("curl"), std::string::npos) << o.log;
  EXPECT_EQ(read_text(t.sources[0].store), "archive bytes");
}

// The store file is opened without waiting on what may be at its path, and
// handed on (to the checksum, to tar) as a plain blocking descriptor.
TEST_F(SourcesTest, StoreFileIsHandedOnBlocking) {
  write_text(tmp / "up/paket-1.0.tar.gz", "archive bytes");
  Talimat t = recipe({url("file://" + tmp / "up/paket-1.0.tar.gz", "paket-1.0.tar.gz")});
  for (int pass = 0; pass < 2; ++pass) {  // downloaded, then found in the store
    Fetched fetched;
    Outcome o = call([&] { fetched = fetch_sources(run, t); });
    ASSERT_EQ(o.status, 0) << o.log;
    ASSERT_EQ(fetched.size(), 1u);
    ASSERT_GE(fetched[0].file.get(), 0) << pass;
    EXPECT_EQ(::fcntl(fetched[0].file.get(), F_GETFL) & O_NONBLOCK, 0) << pass;
  }
}

TEST_F(SourcesTest, FailedDownloadLeavesNothingInStore) {
  Talimat t = recipe({url("file://" + tmp / "no-such.tar.gz", "no-such.tar.gz")});
  Outcome o = call([&] { fetch_sources(run, t); });
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has_log_line(o.log, "Çalıştırma betik hatası:exit status 37")) << o.log;
  EXPECT_TRUE(entries(run.sources_dir).empty());
}

TEST_F(SourcesTest, HttpProbeAndDownload) {
  HttpServer srv;
  struct Case {
    const char* path;
    int status;
    int gets;               // downloads that reached the server
    bool stored;            // something at the store path afterwards
    const char* log_line;   // logger line expected, "" for none
  } cases[] = {
      {"/missing", 1, 0, false, "Dosya bulunamadı:"},   // probe says 404: nothing fetched
      {"/note404", 1, 0, false, "Dosya bulunamadı:"},   // anywhere in the probe's output
      // Server errors and cut transfers are tried 3 times in all.
      {"/broken", 1, 3, false, "Çalıştırma betik hatası:exit status 22"},  // error page not saved
      {"/truncated", 1, 3, false, "Çalıştırma betik hatası:exit status 18"},  // partial file dropped
      {"/moved", 0, 2, true, ""},                       // the download follows the redirection
      {"/ok", 0, 1, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    srv.heads = 0;
    srv.gets = 0;
    std::string address = srv.url(c.path);
    std::string store = run.sources_dir + "dl" + std::string(c.path).substr(1);
    Outcome o = call([&] { downloadFile(run, address, store); });
    EXPECT_EQ(o.status, c.status) << o.log;
    EXPECT_EQ(srv.heads, 1);
    EXPECT_EQ(srv.gets, c.gets);
    EXPECT_EQ(path_exists(store), c.stored);
    if (c.stored) {
      EXPECT_EQ(read_text(store), "payload\n");
    }
    std::string want = c.log_line;
    if (want == "Dosya bulunamadı:") want += address;
    if (!want.empty()) {
      EXPECT_TRUE(has_log_line(o.log, want)) << o.log;
    }
    // Nothing but finished downloads ever sits in the source store.
    for (const auto& e : entries(run.sources_dir)) EXPECT_EQ(e.find(".part."), std::string::npos) << e;
  }
}

TEST_F(SourcesTest, GitCloneThenPullAndArchiveCopy) {
  std::string origin = tmp / "origin";
  const std::string git = "git -c user.name=t -c user.email=t@example.org ";
  sh("git init -q origin && cd origin && echo one > a && git add a && " + git + "commit -qm one", tmp.path);
  Talimat t = recipe({Source{origin, run.sources_dir + "paket", "git", "", true}});
  const std::string& store = t.sources[0].store;

  Outcome o = call([&] { fetch_sources(run, t); });
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(has_log_line(o.log, "----------------------")) << o.log;
  EXPECT_EQ(read_text(store + "/a"), "one\n");
  EXPECT_EQ(read_text(t.archive + "/a"), "one\n");
  EXPECT_EQ(entries(run.sources_dir), std::set<std::string>{"paket"});

  // The clone is pulled; the archive directory exists, so it is not copied again.
  sh("echo two > b && git add b && " + git + "commit -qm two", origin);
  o = call([&] { fetch_sources(run, t); });
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(has_log_line(o.log, "dosya zaten var: " + store)) << o.log;
  EXPECT_FALSE(has_log_line(o.log, "----------------------"));
  EXPECT_EQ(read_text(store + "/b"), "two\n");
  EXPECT_FALSE(path_exists(t.archive + "/b"));
  EXPECT_FALSE(path_exists(t.archive + "/paket"));  // "cp -r" into an existing directory nests

  // With the archive directory gone it is copied from the store.
  ASSERT_TRUE(remove_tree(t.archive));
  o = call([&] { fetch_sources(run, t); });
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(read_text(t.archive + "/b"), "two\n");

  // A clone that fails leaves nothing behind.
  Source bad{tmp / "no-repo", run.sources_dir + "bad", "git", "1", true};
  o = call([&] { gitClone(run, bad.path, bad.store); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(entries(run.sources_dir), std::set<std::string>{"paket"});
}

TEST_F(SourcesTest, FileSourcesCopiedAndFailedCopyEndsTheRun) {
  write_text(tmp / "tarif/duzelt.patch", "patch\n");
  write_text(tmp / "tarif/ek.conf", "conf\n");
  Talimat t = recipe({
      Source{tmp / "tarif/duzelt.patch", run.src_dir + "duzelt.patch", "file", "", true},
      Source{tmp / "tarif/ek.conf", run.src_dir + "ek.conf", "file", "", true},
  });
  t.dir = tmp / "tarif";
  Outcome o = call([&] { fetch_sources(run, t); });
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(has_log_line(o.log, "dosya kopyalama: " + run.src_dir + "duzelt.patch")) << o.log;
  EXPECT_EQ(read_text(run.src_dir + "ek.conf"), "conf\n");

  // A file in a folder of the recipe directory lands in the same folder of
  // the build tree, made on the way.
  t = recipe({Source{tmp / "tarif/ek.conf", run.src_dir + "yama/alt/ek.conf", "file", "", true}});
  t.dir = tmp / "tarif";
  o = call([&] { fetch_sources(run, t); });
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(read_text(run.src_dir + "yama/alt/ek.conf"), "conf\n");

  // A copy that fails is told on standard output, then ends the run.
  write_text(run.src_dir + "engel", "a file where a folder should be\n");
  t = recipe({Source{tmp / "tarif/ek.conf", run.src_dir + "engel/ek.conf", "file", "", true},
              Source{tmp / "tarif/duzelt.patch", run.src_dir + "sonra.patch", "file", "", true}});
  t.dir = tmp / "tarif";
  o = call([&] { fetch_sources(run, t); });
  EXPECT_EQ(o.status, 1);
  std::string failed = run.src_dir + "engel/ek.conf";
  EXPECT_NE(o.out.find("Error creating " + failed + "\nopen " + failed + ": Not a directory\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(o.log.find("Error creating"), std::string::npos);
  EXPECT_TRUE(has_log_line(o.log, "dosya kaynağı kopyalanamadı:" + tmp / "tarif/ek.conf")) << o.log;
  // Nothing of a later source is told (side by side, it may have been copied).
  EXPECT_EQ(o.log.find("sonra.patch"), std::string::npos) << o.log;
}

// ---- checksums ----

const char kAbc256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kAbc512[] =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

TEST_F(SourcesTest, CalculateHashMatchesCoreutilsOnMultiBlockFile) {
  // Larger than one read block and not a multiple of it.
  std::string data;
  for (size_t i = 0; data.size() < (3u << 20) + 7; ++i) data += std::to_string(i * 2654435761u) + "\n";
  std::string path = tmp / "buyuk.bin";
  write_text(path, data);
  for (const char* type : {"sha256", "sha512"}) {
    std::string want = sh(std::string(type) + "sum buyuk.bin | cut -d' ' -f1", tmp.path);
    want.pop_back();
    EXPECT_EQ(calculate_hash(run, type, path), want) << type;
  }
  write_text(tmp / "abc", "abc");
  EXPECT_EQ(calculate_hash(run, "sha256", tmp / "abc"), kAbc256);
  EXPECT_EQ(calculate_hash(run, "sha512", tmp / "abc"), kAbc512);
}

TEST_F(SourcesTest, CalculateHashFailures) {
  std::string missing = tmp / "yok";
  Outcome o = call([&] { calculate_hash(run, "sha256", missing); });
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has_log_line(o.log, "open " + missing + ": No such file or directory")) << o.log;

  o = call([&] { calculate_hash(run, "sha256", tmp.path); });
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has_log_line(o.log, "read " + tmp.path + ": Is a directory")) << o.log;
}

TEST_F(SourcesTest, CheckSources) {
  write_text(run.sources_dir + "abc.tar", "abc");
  make_dirs(run.sources_dir + "klon", 0755);
  std::string abc = run.sources_dir + "abc.tar", klon = run.sources_dir + "klon";
  std::vector<Source> two = {url("x", "abc.tar"), Source{"y", klon, "git", "", true}};
  std::string upper = kAbc256;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));

  struct Case {
    const char* name;
    std::vector<Hash> hashes;
    int status;
    std::vector<std::string> out;  // plain lines expected on standard output
    std::vector<std::string> log;  // logger lines expected (after the opening line)
  } cases[] = {
      {"both types match, leading zeros",
       {{"sha256", kAbc256, "1"}, {"sha512", kAbc512, "01"}},
       0, {abc + " +", abc + " +"}, {}},
      {"directory skipped", {{"sha256", "whatever", "2"}}, 0, {}, {"Hash kontrol dizin için pas geçildi " + klon}},
      {"upper case matches too", {{"sha256", upper, "1"}}, 0, {abc + " +"}, {}},
      {"mismatch",
       {{"sha256", std::string(64, '0'), "1"}},
       1,
       {},
       {"sağlama toplamı uyuşmuyor: " + abc + " beklenen sha256 " + std::string(64, '0') + " hesaplanan " + kAbc256,
        "uyumsuz dosya kenara alındı: " + abc + "." + std::string(kAbc256).substr(0, 8) +
            "; sonraki çalışma yeniden indirir. Kaynak gerçekten değiştiyse \"ruvd " + "/r/foo#1.0-2" +
            " -g\" talimattaki toplamları yeniler",
        abc + "-"}},
      {"empty value", {{"sha512", "", "1"}}, 1, {}, {abc + "-"}},
      {"order past the list", {{"sha256", kAbc256, "1"}, {"sha256", kAbc256, "3"}}, 1, {abc + " +"},
       {"geçersiz kaynak sırası: sha256 3"}},
      {"order zero", {{"sha512", kAbc512, "0"}}, 1, {}, {"geçersiz kaynak sırası: sha512 0"}},
      {"order not a number", {{"sha256", kAbc256, "1a"}}, 1, {}, {"geçersiz kaynak sırası: sha256 1a"}},
      {"negative order", {{"sha256", kAbc256, "-1"}}, 1, {}, {"geçersiz kaynak sırası: sha256 -1"}},
      {"huge order", {{"sha256", kAbc256, "18446744073709551617"}}, 1, {},
       {"geçersiz kaynak sırası: sha256 18446744073709551617"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(abc, "abc");  // a mismatch moves it aside
    Talimat t = recipe(two, c.hashes);
    t.dir = "/r/foo#1.0-2";
    Outcome o = call([&] { check_sources(run, t, open_sources(run, t)); });
    EXPECT_EQ(o.status, c.status) << o.log;
    // The fatal line stays the last one.
    if (c.status != 0) {
      EXPECT_EQ(lines_of(o.log).back().substr(20), c.log.back());
    }
    EXPECT_TRUE(has_log_line(o.log, "Dosyaların tutarlılık kontrolü yapılacak.")) << o.log;
    for (const auto& l : c.log) EXPECT_TRUE(has_log_line(o.log, l)) << l << "\n" << o.log;
    // Match lines: standard output only, exactly as many as expected.
    std::vector<std::string> plus;
    for (const auto& l : lines_of(o.out))
      if (l.size() >= 2 && l.compare(l.size() - 2, 2, " +") == 0) plus.push_back(l);
    EXPECT_EQ(plus, c.out);
    EXPECT_EQ(o.log.find(" +"), std::string::npos) << o.log;
  }
}

// Only a download is moved out of the store's way: a file source is the
// maintainer's own file, and a second checksum naming the moved source
// never runs because the first mismatch ends the run.
// Which sources have a digest, for the check and for the checksum mode
// alike: a git source only with a pinned commit; a directory never, unless
// fetching opened a file for it (then the file is what counts).
TEST(DigestSkip, Table) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  write_text(tmp / "dir/inside", "x");
  struct { const char* what; const char* stype; const char* store; const char* commit; bool opened; DigestSkip want; } cases[] = {
      {"url file", "url", "file", "", true, DigestSkip::No},
      {"url file not opened", "url", "file", "", false, DigestSkip::No},  // hashing it tells why it fails
      {"missing", "url", "none", "", false, DigestSkip::No},
      {"file source directory", "file", "dir", "", false, DigestSkip::Directory},
      {"url directory", "url", "dir", "", false, DigestSkip::Directory},
      {"opened, a directory by now", "url", "dir", "", true, DigestSkip::No},
      {"git unpinned", "git", "dir", "", false, DigestSkip::UnpinnedGit},
      {"git pinned", "git", "dir", "0123abcd", false, DigestSkip::No},
  };
  for (auto& c : cases) {
    Source s{"address", tmp / c.store, c.stype, "1", true};
    FetchedSource f;
    f.commit = c.commit;
    if (c.opened) f.file.reset(::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(digest_skip(s, f), c.want) << c.what;
  }
}

TEST_F(SourcesTest, MismatchMovesOnlyUrlSources) {
  std::string abc = run.sources_dir + "abc.tar", own = run.src_dir + "own.patch";
  write_text(abc, "abc");
  write_text(own, "abc");
  std::string kept = abc + "." + std::string(kAbc256).substr(0, 8);

  Talimat t = recipe({Source{"p", own, "file", "", true}}, {{"sha256", std::string(64, '0'), "1"}});
  Outcome o = call([&] { check_sources(run, t, open_sources(run, t)); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(read_text(own), "abc");
  EXPECT_EQ(o.log.find("kenara"), std::string::npos) << o.log;

  t = recipe({url("x", "abc.tar")}, {{"sha256", std::string(64, '0'), "1"}});
  o = call([&] { check_sources(run, t, open_sources(run, t)); });
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(path_exists(abc));
  EXPECT_EQ(read_text(kept), "abc");
  // Moved again over an earlier copy of the same bytes.
  write_text(abc, "abc");
  o = call([&] { check_sources(run, t, open_sources(run, t)); });
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(path_exists(abc));
  EXPECT_TRUE(has_log_line(o.log, abc + "-")) << o.log;
}

TEST_F(SourcesTest, CheckSourcesMissingFileEndsRun) {
  std::string store = run.src_dir + "duzelt.patch";
  Talimat t = recipe({Source{"p", store, "file", "", true}}, {{"sha256", kAbc256, "1"}});
  Outcome o = call([&] { check_sources(run, t, open_sources(run, t)); });
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has_log_line(o.log, "open " + store + ": No such file or directory")) << o.log;
}

// ---- unpacking ----

TEST_F(SourcesTest, ExtractOnlyUnmarkedUrlSources) {
  sh("mkdir -p paket-1.0 && echo x > paket-1.0/configure && tar czf 'kaynak dizin/paket-1.0.tar.gz' paket-1.0 && "
     "rm -r paket-1.0",
     tmp.path);
  // Anything but the first would make tar fail if it were unpacked.
  write_text(run.sources_dir + "notar.tar.gz", "not an archive");
  write_text(run.src_dir + "duzelt.patch", "patch");
  make_dirs(run.sources_dir + "klon", 0755);
  Talimat t = recipe({
      url("a", "paket-1.0.tar.gz"),
      url("b", "notar.tar.gz", /*extract=*/false),
      Source{"c", run.src_dir + "duzelt.patch", "file", "", true},
      Source{"d", run.sources_dir + "klon", "git", "", true},
  });
  Outcome o = call([&] { extract_sources(run, t, open_sources(run, t)); });
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(has_log_line(o.log, "Dosyaların dışarı çıkarması yapılacak.")) << o.log;
  EXPECT_EQ(read_text(run.src_dir + "paket-1.0/configure"), "x\n");
  EXPECT_EQ(entries(run.src_dir), (std::set<std::string>{"duzelt.patch", "paket-1.0"}));

  t.sources[1].extract = true;
  o = call([&] { extract_sources(run, t, open_sources(run, t)); });
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.log.find("Çalıştırma betik hatası:exit status 2"), std::string::npos) << o.log;
}

// What is unpacked is the file that was verified, though another run puts a
// different file at the store path in between; moving a mismatching file
// aside leaves a file that replaced it alone.
TEST_F(SourcesTest, VerifiedFileIsTheOneUnpacked) {
  auto tarball = [&](const std::string& text, const std::string& path) {
    sh("rm -rf paket-1.0 && mkdir paket-1.0 && echo " + text + " > paket-1.0/surum && tar czf '" + path +
           "' paket-1.0 && rm -r paket-1.0",
       tmp.path);
  };
  std::string store = run.sources_dir + "paket-1.0.tar.gz";
  tarball("dogru", store);
  std::string sum = calculate_hash(run, "sha256", store);
  Talimat t = recipe({url("a", "paket-1.0.tar.gz")}, {Hash{"sha256", sum, "1"}});
  Fetched fetched = open_sources(run, t);
  Outcome o = call([&] { check_sources(run, t, fetched); });
  ASSERT_EQ(o.status, 0) << o.log;
  tarball("sahte", tmp / "sahte.tar.gz");
  ASSERT_EQ(::rename((tmp / "sahte.tar.gz").c_str(), store.c_str()), 0);
  o = call([&] { extract_sources(run, t, fetched); });
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(read_text(run.src_dir + "paket-1.0/surum"), "dogru\n");
  EXPECT_NE(o.log.find("+ tar xf /dev/fd/3 -C "), std::string::npos) << o.log;

  // A mismatch: the file that was hashed is gone from the store by the time
  // it would be moved aside, and the one there now stays.
  t.hashes[0].value = std::string(64, '0');
  fetched = open_sources(run, t);
  tarball("baska", tmp / "baska.tar.gz");
  ASSERT_EQ(::rename((tmp / "baska.tar.gz").c_str(), store.c_str()), 0);
  o = call([&] { check_sources(run, t, fetched); });
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has_log_line(o.log, "uyumsuz dosya kenara alınmadı: " + store + " o arada değişti")) << o.log;
  EXPECT_EQ(entries(run.sources_dir), std::set<std::string>{"paket-1.0.tar.gz"});
}

}  // namespace
