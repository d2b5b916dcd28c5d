#include "sources.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string_view>
#include <vector>

#include "child.h"
#include "confine.h"
#include "digest.h"
#include "expand.h"
#include "fetch_failure.h"
#include "fs.h"
#include "interrupt.h"
#include "log.h"
#include "runner.h"
#include "settings.h"
#include "shell.h"
#include "store_lock.h"
#include "text.h"

namespace {

// A name beside `store` for fetching into. Only the exact store path ever
// counts as a fetched source, so a temporary left behind by a process that
// was killed mid-download is never mistaken for one; the pid keeps two runs
// sharing a source store from writing into the same temporary.
std::string temp_beside(const std::string& store) {
  std::string base = store;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return part_name(base);
}

void copy_to_archive(const Run& run, const std::string& store, const std::string& archive) {
  run_streamed(run, "cp -r " + shell_path(store) + " " + shell_path(archive));
}

// The 0-based index named by a checksum's order: decimal digits only
// (leading zeros allowed), from 1 to `count`.
bool source_index(const std::string& order, size_t count, size_t* index) {
  const std::string position = order_position(order);
  // No more digits than `count` has, so the number cannot overflow.
  if (position.empty() || position.size() > std::to_string(count).size()) return false;
  size_t n = std::stoull(position);
  if (n > count) return false;
  *index = n - 1;
  return true;
}

// curl and git read a word that begins with "-" as an option even when it is
// quoted (curl's -K names a configuration file, git's --upload-pack a
// command), so such an address is never handed to them.
void check_address(const Run& run, const std::string& address) {
  if (!address.empty() && address[0] == '-') fatal(run, "geçersiz kaynak adresi:" + address);
}

// A file source is written into the build tree; the directory it lands in
// must be the build tree's own, not one reached through a link out of it.
void check_in_build_tree(const Run& run, const std::string& store) {
  std::string tree, parent;
  if (!resolve_existing(run.src_dir, &tree, nullptr) || !resolve_existing(parent_dir(store), &parent, nullptr) ||
      !path_within(parent, tree))
    fatal(run, "kaynak dosyası derleme ağacının dışına yazardı:" + store);
}

// The build tree's symbolic links, relative to it: what an archive could
// write through.
std::set<std::string> tree_links(const std::string& root) {
  std::set<std::string> links;
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  walk_tree(base, [&](const std::string& path, const struct stat& st, const std::string& err) {
    if (err.empty() && S_ISLNK(st.st_mode) && path.size() > base.size()) links.insert(path.substr(base.size() + 1));
    return true;
  });
  return links;
}

// A name as tar lists it with --quoting-style=c: in double quotes, with C
// escapes. False for a line that is not such a name (a message).
bool unquote_c(std::string_view line, std::string* out) {
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return false;
  out->clear();
  for (size_t i = 1; i + 1 < line.size(); ++i) {
    char c = line[i];
    if (c != '\\' || i + 2 >= line.size()) {
      out->push_back(c);
      continue;
    }
    char e = line[++i];
    if (e >= '0' && e <= '7') {
      int v = 0;
      for (int k = 0; k < 3 && i + 1 < line.size() && line[i] >= '0' && line[i] <= '7'; ++k, ++i) v = v * 8 + (line[i] - '0');
      --i;
      out->push_back(static_cast<char>(v));
      continue;
    }
    static const char kFrom[] = "abfnrtv", kTo[] = "\a\b\f\n\r\t\v";
    const char* at = strchr(kFrom, e);
    out->push_back(at && e ? kTo[at - kFrom] : e);
  }
  return true;
}

// Refuses an archive with a member that would be written through a link of
// the build tree (left there by an earlier source) that leads out of it.
// tar replaces a link when the archive holds an entry of that very name (a
// directory entry included), so only members below a link that the archive
// has not replaced by then go through it. Links the archive makes itself are
// tar's own business: it never writes through those.
void check_members(const Run& run, const Source& s, const std::string& archive, const std::vector<int>& fds) {
  std::set<std::string> links = tree_links(run.src_dir);
  if (links.empty()) return;
  std::string tree;
  if (!resolve_existing(run.src_dir, &tree, nullptr)) return;
  std::string listing = run_captured(run, "tar --quoting-style=c -tf " + archive, false, fds);
  std::string member;
  for (const std::string& line : split_all(listing, "\n")) {
    if (!unquote_c(line, &member)) continue;
    std::vector<std::string> comps;
    for (const std::string& c : split_components(member))
      if (c != ".") comps.push_back(c);
    std::string prefix;
    for (size_t k = 0; k < comps.size(); ++k) {
      prefix += (k ? "/" : "") + comps[k];
      if (!links.count(prefix)) continue;
      if (k + 1 == comps.size()) {
        links.erase(prefix);  // replaced by this entry
        break;
      }
      std::string real;
      if (!real_path(run.src_dir + prefix, &real, nullptr) || !path_within(real, tree))
        fatal(run, "arşiv üyesi derleme ağacının dışına yazardı:" + member + " (" + s.store + ")");
    }
  }
}

// The lock of a source's store entry; one that cannot be taken ends the run.
StoreLock lock_entry(const Run& run, const std::string& store, bool required = true) {
  StoreLock lock;
  std::string err;
  if (!lock_store_entry(run, store, &lock, &err, required)) fatal(run, err);
  return lock;
}

// The options that bound a curl transfer: connecting, and a transfer that
// gets less than 1 KiB a second (nothing, or a drip) for the stall time.
std::string curl_limits(const Run& run) {
  std::string n = std::to_string(run.switches.stall);
  return " --connect-timeout " + n + " --speed-limit 1024 --speed-time " + n;
}

// The same for git's transfers over http(s), as the environment of `git`.
std::string git_limits(const Run& run) {
  return "GIT_HTTP_LOW_SPEED_LIMIT=1024 GIT_HTTP_LOW_SPEED_TIME=" + std::to_string(run.switches.stall) + " ";
}

// "kaynak N" for the words lines, or "" for a fetch outside a recipe's list.
std::string source_label(const std::string& order, const std::string& address) {
  return (order.empty() ? std::string() : "kaynak " + order + " ") + "alınamadı: " + address + ": ";
}

constexpr int kTries = 3;

// Runs a fetching command as a streamed run. A transient failure (see
// fetch_failure.h) is tried again after a short pause, kTries in all, with
// `before_try` run before each try; the last failure writes a line saying in
// words what happened, then the runner's fatal line.
void run_fetch(const Run& run, const std::string& order, const std::string& address, const std::string& cmd,
               bool curl, const std::function<void()>& before_try, const std::function<void()>& after_failure) {
  for (int attempt = 1;; ++attempt) {
    if (before_try) before_try();
    std::string fail, output;
    bool ok = false;
    try {
      ok = run_streamed_ok(run, cmd, &fail, &output);
    } catch (...) {
      if (after_failure) after_failure();
      throw;
    }
    if (ok) return;
    if (after_failure) after_failure();
    check_interrupt(run);  // an interrupted fetch says so, and nothing else
    FetchFailure why = curl ? curl_failure(fail, output, run.switches.stall)
                            : git_failure(fail, output, run.switches.stall);
    if (why.transient && attempt < kTries) {
      log_line(run, source_label(order, address) + why.words + "; yeniden denenecek (" +
                        std::to_string(attempt + 1) + "/" + std::to_string(kTries) + ")");
      pause_unless_interrupted(1000);
      check_interrupt(run);
      continue;
    }
    log_line(run, source_label(order, address) + why.words);
    fatal(run, "Çalıştırma betik hatası:" + fail);
  }
}

// Runs the fetch `cmd` that writes `tmp`, then moves `tmp` to `store`.
// Whatever way the fetch fails, `tmp` is removed and `store` left untouched.
void fetch_into(const Run& run, const std::string& order, const std::string& address, const std::string& cmd,
                bool curl, const std::string& tmp, const std::string& store) {
  remove_stale_parts(store);  // those of runs that were killed
  run_fetch(
      run, order, address, cmd, curl, [&] { remove_tree(tmp); },  // also a leftover of an earlier process with our pid
      [&] { remove_tree(tmp); });
  std::string err;
  if (!rename_path(tmp, store, &err)) {
    remove_tree(tmp);
    fatal(run, err);
  }
}

void download(const Run& run, const std::string& order, const std::string& address, const std::string& store) {
  check_address(run, address);
  // The address has been expanded once already: quoted, and with curl's own
  // "{a,b}" and "[1-9]" patterns off, it is fetched exactly as it stands.
  std::string probe = run_captured(run, "curl --globoff --head " + shell_quote(address) + curl_limits(run), true);
  if (probe.find("404 Not Found") != std::string::npos) {
    log_line(run, source_label(order, address) + "bulunamadı (HTTP 404)");
    fatal(run, "Dosya bulunamadı:" + address);
  }
  // --fail: an error page served with a failing status is not saved as the source.
  std::string tmp = temp_beside(store);
  fetch_into(run, order, address,
             "curl --globoff --fail --progress-bar -L " + shell_quote(address) + " --output " + shell_quote(tmp) +
                 curl_limits(run),
             true, tmp, store);
}

void clone(const Run& run, const std::string& order, const std::string& address, const std::string& store) {
  check_address(run, address);
  std::string tmp = temp_beside(store);
  fetch_into(run, order, address, git_limits(run) + "git clone " + shell_quote(address) + " " + shell_quote(tmp),
             false, tmp, store);
}

void pull(const Run& run, const std::string& order, const std::string& address, const std::string& store) {
  // A clone an earlier pinned recipe left detached goes back to its default
  // branch first: a pull needs a branch.
  const std::string cd = "cd " + shell_quote(store) + " ;";
  if (run_captured(run, cd + "git symbolic-ref -q HEAD").empty()) {
    std::string branch = run_captured(run, cd + "git symbolic-ref -q --short refs/remotes/origin/HEAD");
    while (!branch.empty() && (branch.back() == '\n' || branch.back() == '\r')) branch.pop_back();
    if (branch.compare(0, 7, "origin/") == 0 && branch.size() > 7)
      run_streamed(run, cd + "git checkout -q -B " + shell_quote(branch.substr(7)) + " " + shell_quote(branch));
  }
  run_fetch(run, order, address, "cd " + shell_quote(store) + " ;" + git_limits(run) + "git pull", false, nullptr,
            nullptr);
}

// The revision a pin names in a clone whose remote is "origin".
std::string pin_revision(const GitPin& pin) {
  if (pin.kind == "tag") return "refs/tags/" + pin.ref + "^{commit}";
  if (pin.kind == "branch") return "refs/remotes/origin/" + pin.ref + "^{commit}";
  return pin.ref + "^{commit}";
}

// Brings a clone's tags and branches up to date with its origin: a tag moved
// upstream moves here too, so its checksum then tells.
void fetch_pinned(const Run& run, const std::string& order, const std::string& address, const std::string& store) {
  run_fetch(run, order, address,
            "cd " + shell_quote(store) + " ;" + git_limits(run) +
                "git fetch --force --tags origin '+refs/heads/*:refs/remotes/origin/*'",
            false, nullptr, nullptr);
}

// Checks the clone's work tree out at the pin, detached, and returns the
// commit it holds then.
std::string checkout_pin(const Run& run, const std::string& order, const std::string& address,
                         const std::string& store, const GitPin& pin) {
  std::string fail, output;
  if (!run_streamed_ok(run,
                       "cd " + shell_quote(store) + " ;git -c advice.detachedHead=false checkout --force --detach " +
                           shell_quote(pin_revision(pin)),
                       &fail, &output)) {
    log_line(run, source_label(order, address) + pin.kind + " " + pin.ref + ": " +
                      git_failure(fail, output, run.switches.stall).words);
    fatal(run, "Çalıştırma betik hatası:" + fail);
  }
  std::string head = run_captured(run, "cd " + shell_quote(store) + " ;git rev-parse --verify HEAD");
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  if (head.size() != 40 || head.find_first_not_of("0123456789abcdef") != std::string::npos)
    fatal(run, "git kaynağının işlemesi okunamadı: " + store);
  return head;
}

// Opens the store file that was just fetched, for the later stages. Not
// through open_regular_at: here an open that fails is kept (the checksum
// ends the run with its errno), while what opens but is not a regular file
// (a directory, a FIFO) is looked at by its path later, where a directory's
// checksum is passed over; open_regular_at makes both one failure, and
// names a socket or a device without a driver by its kind rather than by
// the open error this stage has always reported.
void open_store_file(const Source& s, FetchedSource* f) {
  // O_NONBLOCK: a FIFO at the path is opened without waiting for a writer.
  int fd = ::open(s.store.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    f->open_errno = errno;
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);  // a directory or anything else is looked at by its path
    return;
  }
  f->file.reset(fd);
  // The descriptor is read here and handed to tar: a plain one.
  drop_nonblock(fd, s.store, nullptr);
}

void fetch_file(const Run& run, const Talimat& t, const Source& s, FetchedSource* f) {
  if (path_exists(s.store)) {
    log_line(run, "dosya zaten var: " + s.store);
  } else {
    check_in_build_tree(run, s.store);
    std::string why;
    if (!recipe_file_ok(t, s.path, &why)) fatal(run, "dosya kaynağı kullanılamaz: " + why);
    // A file kept in a folder of the recipe directory lands in the same
    // folder of the build tree, made on the way.
    if (s.store.size() > run.src_dir.size()) make_dirs(parent_dir(s.store), 0777);
    if (!copy_file(s.path, s.store)) fatal(run, "dosya kaynağı kopyalanamadı:" + s.path);
    log_line(run, "dosya kopyalama: " + s.store);
  }
  open_store_file(s, f);
}

// One source, as fetch_sources fetches it.
void fetch_one(const Run& run, const Talimat& t, const Source& s, FetchedSource* f) {
  if (s.stype == "file") return fetch_file(run, t, s, f);
  std::string address = s.unexpanded ? evalsh(run, s.path) : s.path;
  if (s.stype == "git")
    f->pin = git_pin(address, &f->address);
  else
    f->address = address;
  StoreLock lock = lock_entry(run, s.store);
  // A store name may hold folders, made inside the store.
  if (s.store.size() > run.sources_dir.size()) make_dirs(parent_dir(s.store), 0777);
  const bool pinned = !f->pin.kind.empty();
  if (path_exists(s.store)) {
    log_line(run, "dosya zaten var: " + s.store);
    if (s.stype == "git") {
      if (pinned) {
        fetch_pinned(run, s.order, f->address, s.store);
        f->commit = checkout_pin(run, s.order, f->address, s.store, f->pin);
      } else {
        pull(run, s.order, f->address, s.store);
      }
      if (!path_exists(t.archive)) copy_to_archive(run, s.store, t.archive);
    }
  } else if (s.stype == "url") {
    download(run, s.order, f->address, s.store);
  } else if (s.stype == "git") {
    clone(run, s.order, f->address, s.store);
    if (pinned) f->commit = checkout_pin(run, s.order, f->address, s.store, f->pin);
    log_line(run, "----------------------");
    copy_to_archive(run, s.store, t.archive);
  }
  if (s.stype == "url") open_store_file(s, f);
}

// A source whose store name is empty would be fetched into the store itself.
void check_store_names(const Run& run, const Talimat& t) {
  for (const Source& s : t.sources)
    if (s.stype != "file" && s.store.size() <= run.sources_dir.size())
      fatal(run, "kaynak " + s.order + " için kaynak deposu adı boş:" + s.path);
}

// The sources fetched side by side, run.switches.fetch_jobs at a time. Sources
// with one store path are fetched by one worker, in list order; git sources
// one after another, since each one's copy into the archive directory
// depends on the copies before it. Each source's lines are held and written
// in list order; the first source in list order that fails ends the run
// after the lines of those before it and its own, and nothing of a later
// one is written.
void fetch_side_by_side(const Run& run, const Talimat& t, Fetched* fetched) {
  const size_t n = t.sources.size();
  std::vector<std::vector<size_t>> groups;
  std::map<std::string, size_t> group_of;
  for (size_t i = 0; i < n; ++i) {
    auto [it, fresh] = group_of.emplace(t.sources[i].store, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::vector<bool> has_git(groups.size());
  for (size_t g = 0; g < groups.size(); ++g)
    for (size_t i : groups[g]) has_git[g] = has_git[g] || t.sources[i].stype == "git";

  std::vector<HeldOutput> held(n);
  std::vector<int> status(n, 0);
  std::vector<bool> done(n, false), group_done(groups.size(), false);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;                 // the next group to take
  size_t first_failure = n;        // the first source in list order that failed
  bool quit = false;               // the main thread is leaving
  auto over = [&] { return quit || interrupt_signal() != 0; };
  auto worker = [&] {
    while (true) {
      size_t g;
      {
        std::lock_guard<std::mutex> guard(mutex);
        // A group that begins after a failure would never be written.
        if (over() || next >= groups.size() || groups[next][0] > first_failure) return;
        g = next++;
      }
      if (has_git[g]) {
        std::unique_lock<std::mutex> guard(mutex);
        auto ready = [&] {
          for (size_t h = 0; h < g; ++h)
            if (has_git[h] && !group_done[h]) return false;
          return true;
        };
        while (!ready() && !over()) changed.wait_for(guard, std::chrono::milliseconds(50));
        if (!ready()) return;
      }
      for (size_t i : groups[g]) {
        {
          std::lock_guard<std::mutex> guard(mutex);
          if (i > first_failure || over()) break;
        }
        Run mine = run;
        mine.held = &held[i];
        int st = 0;
        try {
          fetch_one(mine, t, t.sources[i], &(*fetched)[i]);
        } catch (const RunExit& e) {
          st = e.status;
        } catch (...) {
          held[i].err += "kaynak alınırken beklenmeyen hata\n";
          st = 2;
        }
        std::lock_guard<std::mutex> guard(mutex);
        status[i] = st;
        done[i] = true;
        if (st != 0) first_failure = std::min(first_failure, i);
        changed.notify_all();
        if (st != 0) break;
      }
      std::lock_guard<std::mutex> guard(mutex);
      group_done[g] = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  // Every thread is waited for, however the run ends.
  struct Joiner {
    std::vector<std::thread>* pool;
    std::mutex* mutex;
    bool* quit;
    void operator()() {
      {
        std::lock_guard<std::mutex> guard(*mutex);
        *quit = true;
      }
      for (std::thread& th : *pool) th.join();
      pool->clear();
    }
    ~Joiner() { (*this)(); }
  } join_all{&pool, &mutex, &quit};
  for (size_t k = 0; k < std::min(groups.size(), run.switches.fetch_jobs); ++k) pool.emplace_back(worker);

  for (size_t i = 0; i < n; ++i) {
    {
      std::unique_lock<std::mutex> guard(mutex);
      // An interrupt is noticed by polling: the handler cannot wake us.
      while (!done[i] && interrupt_signal() == 0) changed.wait_for(guard, std::chrono::milliseconds(50));
      if (!done[i]) break;
    }
    write_held(run, held[i]);
    if (status[i] != 0) {
      join_all();
      throw RunExit{status[i]};
    }
  }
  join_all();
  check_interrupt(run);
}

}  // namespace

bool downloadFile(const Run& run, const std::string& address, const std::string& store) {
  download(run, "", address, store);
  return true;
}

void gitClone(const Run& run, const std::string& address, const std::string& store) { clone(run, "", address, store); }

void gitPull(const Run& run, const std::string& store) { pull(run, "", store, store); }

void make_source_store(const Run& run, const Talimat& t) {
  bool needed = false;
  for (const Source& s : t.sources) needed = needed || s.stype != "file";
  if (!needed) return;
  // A missing or empty SOURCES_DIR would put url and git sources at the root.
  std::string value = run.sources_dir, why;
  if (!value.empty()) value.pop_back();  // the "/" the directory was given
  if (!dir_setting_ok("SOURCES_DIR", value, &why)) fatal(run, why);
  if (path_exists(run.sources_dir)) return;
  std::string err;
  if (!make_dirs(run.sources_dir, 0777, &err)) fatal(run, "kaynak dizini oluşturulamadı: " + err);
  log_line(run, "kaynak dizini yoktu, oluşturuldu: " + run.sources_dir);
}

Fetched fetch_sources(const Run& run, const Talimat& t) {
  make_source_store(run, t);
  check_store_names(run, t);
  Fetched fetched(t.sources.size());
  if (run.switches.fetch_jobs <= 1 || t.sources.size() <= 1) {
    for (size_t i = 0; i < t.sources.size(); ++i) fetch_one(run, t, t.sources[i], &fetched[i]);
    return fetched;
  }
  fetch_side_by_side(run, t, &fetched);
  return fetched;
}

Fetched open_sources(const Run& run, const Talimat& t) {
  Fetched fetched(t.sources.size());
  for (size_t i = 0; i < t.sources.size(); ++i) {
    const Source& s = t.sources[i];
    if (s.stype == "git") {
      std::string address = s.unexpanded ? evalsh(run, s.path) : s.path;
      fetched[i].pin = git_pin(address, &fetched[i].address);
    } else {
      open_store_file(s, &fetched[i]);
    }
  }
  return fetched;
}

namespace {

// Feeds the open file `fd` from its start through the digest; the run ends
// on a read error, told with `path`.
std::string hash_fd(const Run& run, const std::string& htype, int fd, const std::string& path) {
  Digest d(htype);
  if (!d.ok()) fatal(run, htype == "sha256" || htype == "sha512" ? "hash hesaplanamadı: " + path
                                                                 : "bilinmeyen hash türü: " + htype);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint; failure is harmless
  std::vector<unsigned char> buf(1 << 20);
  off_t at = 0;
  for (;;) {
    check_interrupt(run);  // a large file takes a while, and no child runs meanwhile
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(run, sys_error("read", path, errno));
    }
    if (n == 0) break;
    d.update(buf.data(), static_cast<size_t>(n));
    at += n;
  }
  std::string out = d.hex();
  if (out.empty()) fatal(run, "hash hesaplanamadı: " + path);
  return out;
}

// The digest of "git archive --format=tar COMMIT" in the clone `store`: what
// a pinned git source's checksum describes. The archive is read as git
// writes it, never kept.
std::string git_archive_digest(const Run& run, const std::string& htype, const std::string& store,
                               const std::string& commit) {
  Digest d(htype);
  if (!d.ok()) fatal(run, "bilinmeyen hash türü: " + htype);
  Child c = bash_child("cd " + shell_quote(store) + " && exec git archive --format=tar " + shell_quote(commit),
                       own_command_env(run, command_env(run)), own_search_path(run));
  c.fds = {{ChildFd::Capture}, {ChildFd::Capture}};
  std::string err;
  ChildStart started;
  // The archive goes into the digest as it comes; git's complaint is kept.
  const bool ok = run_child(&c, &err, [&](size_t, size_t fd, std::string_view data) {
    if (fd == 0)
      d.update(data);
    else if (c.output[1].size() < 4096)
      c.output[1].append(data);
  }, &started);
  if (started != ChildStart::Started) abort_run(err);
  if (!ok) {
    log_line(run, "git archive " + commit + " çalışmadı (" + store + "): " + std::string(trim_space(c.output[1])));
    fatal(run, "Çalıştırma betik hatası:" + err);
  }
  check_interrupt(run);
  return d.hex();
}

// Moves a downloaded source that failed its checksum out of the store's way,
// so the next run fetches it again, and keeps it under its digest's first
// eight digits for a look at what was actually served. Only the file that
// was verified is moved: when another run has put a different one at that
// name meanwhile, it stays.
void set_aside(const Run& run, const Talimat& t, const Source& s, const FetchedSource& f, const std::string& digest) {
  StoreLock lock = lock_entry(run, s.store, false);  // the mismatch line must stay the last
  struct stat mine, there;
  if (f.file.get() >= 0 && (::fstat(f.file.get(), &mine) != 0 || ::lstat(s.store.c_str(), &there) != 0 ||
                            mine.st_dev != there.st_dev || mine.st_ino != there.st_ino)) {
    log_line(run, "uyumsuz dosya kenara alınmadı: " + s.store + " o arada değişti");
    return;
  }
  std::string kept = s.store + "." + digest.substr(0, 8);
  if (::rename(s.store.c_str(), kept.c_str()) != 0) {
    log_line(run, "uyumsuz dosya kenara alınamadı: " + sys_error("rename", s.store, errno));
    return;
  }
  log_line(run, "uyumsuz dosya kenara alındı: " + kept + "; sonraki çalışma yeniden indirir. Kaynak gerçekten "
                "değiştiyse \"ruvd " + t.dir + " -g\" talimattaki toplamları yeniler");
}

}  // namespace

std::string calculate_hash(const Run& run, const std::string& htype, const std::string& path) {
  // A FIFO or device at the store path is refused, never waited on or read without end.
  std::string err;
  UniqueFd file = open_regular_at(AT_FDCWD, path, path, LinkRule::Follow, &err);
  if (file.get() < 0) fatal(run, err);
  return hash_fd(run, htype, file.get(), path);
}

std::string source_digest(const Run& run, const std::string& htype, const Source& s, const FetchedSource& f) {
  if (s.stype == "git") return git_archive_digest(run, htype, s.store, f.commit);
  if (f.file.get() >= 0) return hash_fd(run, htype, f.file.get(), s.store);
  if (f.open_errno != 0) fatal(run, sys_error("open", s.store, f.open_errno));
  return calculate_hash(run, htype, s.store);
}

DigestSkip digest_skip(const Source& s, const FetchedSource& f) {
  // A pinned git source is described by its commit's archive.
  if (s.stype == "git") return f.commit.empty() ? DigestSkip::UnpinnedGit : DigestSkip::No;
  // A file fetching opened is hashed whatever lies at the store path by now.
  return f.file.get() < 0 && isDir(s.store) ? DigestSkip::Directory : DigestSkip::No;
}

void check_sources(const Run& run, const Talimat& t, const Fetched& fetched) {
  log_line(run, "Dosyaların tutarlılık kontrolü yapılacak.");
  for (const Hash& h : t.hashes) {
    size_t i = 0;
    if (!source_index(h.order, t.sources.size(), &i)) fatal(run, "geçersiz kaynak sırası: " + h.htype + " " + h.order);
    const Source& s = t.sources[i];
    const FetchedSource& f = fetched[i];
    const std::string& store = s.store;
    const bool pinned = s.stype == "git" && !f.commit.empty();
    if (digest_skip(s, f) != DigestSkip::No) {
      log_line(run, "Hash kontrol dizin için pas geçildi " + store);
      continue;
    }
    std::string got = source_digest(run, h.htype, s, f);
    if (!same_digest(got, h.value)) {
      log_line(run, "sağlama toplamı uyuşmuyor: " + store + (pinned ? " (işleme " + f.commit + ")" : "") +
                        " beklenen " + h.htype + " " + (h.value.empty() ? "(boş)" : h.value) + " hesaplanan " + got);
      if (s.stype == "url") set_aside(run, t, s, f, got);
      fatal(run, store + "-");
    }
    out_line(store + " +");
  }
}

void extract_sources(const Run& run, const Talimat& t, const Fetched& fetched) {
  log_line(run, "Dosyaların dışarı çıkarması yapılacak.");
  for (size_t i = 0; i < t.sources.size(); ++i) {
    const Source& s = t.sources[i];
    if (s.stype == "file" || s.stype == "git" || !s.extract) continue;
    // The file that was verified, whatever lies at the store path by now.
    std::vector<int> fds;
    std::string archive = shell_path(s.store);
    if (i < fetched.size() && fetched[i].file.get() >= 0) {
      fds.push_back(fetched[i].file.get());
      archive = "/dev/fd/3";
    }
    check_members(run, s, archive, fds);
    run_streamed_with(run, "tar xf " + archive + " -C " + shell_path(run.src_dir), fds);
  }
}

std::vector<std::pair<std::string, std::string>> source_checksums(const Run& run, const std::string& htype,
                                                             const Talimat& t, const Fetched& fetched) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (size_t i = 0; i < t.sources.size(); ++i) {
    const Source& s = t.sources[i];
    const FetchedSource& f = fetched[i];
    const DigestSkip skip = digest_skip(s, f);
    if (skip == DigestSkip::UnpinnedGit) {
      log_line(run, s.order + ": git kaynağının sağlama toplamı olmaz, atlandı: " + s.path);
      continue;
    }
    if (skip == DigestSkip::Directory) {
      log_line(run, s.order + ": dizin, sağlama toplamı atlandı: " + s.store);
      continue;
    }
    entries.emplace_back(s.order, source_digest(run, htype, s, f));
  }
  return entries;
}
