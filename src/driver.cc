#include "driver.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <tuple>

#include "checksums.h"
#include "config.h"
#include "confine.h"
#include "settings.h"
#include "digest.h"
#include "epoch.h"
#include "expand.h"
#include "fs.h"
#include "ini.h"
#include "jobserver.h"
#include "log.h"
#include "package.h"
#include "qa.h"
#include "recipe.h"
#include "runner.h"
#include "report.h"
#include "sandbox.h"
#include "shell.h"
#include "sources.h"
#include "warnings.h"

extern char** environ;

namespace {

const char kUsage[] =
    "Kullanım: ruvd TALİMAT_DİZİNİ [KİP]\n"
    "  TALİMAT_DİZİNİ  isim#sürüm-devir biçiminde adlı, talimat dosyasını tutan dizin\n"
    "  KİP             -b  kaynakları indir, derle ve paketle (varsayılan)\n"
    "                  -i  yalnızca kur ve paketle\n"
    "                  -a  kaynakları indir, doğrula ve aç; dur (derleme ağacı hazır)\n"
    "                  -d  var olan derleme ağacında derle, kur ve paketle (indirme, açma yok)\n"
    "                  -p  var olan paket ağacını yeniden paketle (betik yok)\n"
    "                  -g  kaynakları indir, sağlama toplamlarını talimata yaz\n"
    "                      ([sha256], yalnız [sha512] varsa o); derleme yok\n"
    "                  başka bir değer yalnızca talimat özetini yazar (RUVD_STRICT=1 ile reddedilir)\n"
    "  -h, --help      bu yardımı yazar\n"
    "  --version       sürümü yazar\n"
    "Yapılandırma: ./ruvd.ini, yoksa $RUV_PATH/ruvd/ruvd.ini, yoksa /usr/kovra/ruv/ruvd/ruvd.ini\n"
    "Ayrıntılar: man ruvd\n";

const char* const kModes[] = {"-b", "-i", "-a", "-d", "-p", "-g"};

bool known_mode(const std::string& mode) {
  for (const char* m : kModes)
    if (mode == m) return true;
  return false;
}

std::string unknown_mode_text(const std::string& mode) {
  return "bilinmeyen kip: " + mode + " (kipler: -b, -i, -a, -d, -p, -g)";
}

const char kToolSubdir[] = "ruvd";

// A tree setting is refused when emptying it could reach beyond a tree of
// ours: an empty value, or one that names the root once cleaned.
void check_tree(const Run& run, const char* key, const std::string& value, bool must_be_absolute) {
  std::string why;
  if (!dir_setting_ok(key, value, &why)) fatal(run, why);
  if (must_be_absolute && value[0] != '/') fatal(run, dir_setting_text(key, value) + " mutlak yol değil");
}

// Two runs that share a tree would empty each other's work; the lock lives
// as long as the process (the fd is never closed). The lock file lies beside
// the tree, and the trees are never nested, so emptying a tree cannot remove
// a lock file. `what` names the tree in the refusal.
void lock_tree(Run& run, const std::string& tree, const char* what) {
  std::string lock = tree + ".lock";
  // Read-only: the commands that hold it can lock and unlock, never write it.
  int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT && make_dirs(parent_dir(lock), 0777))
    fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);  // the trees' parent is made anyway
  if (fd < 0) return;  // a tree we cannot lock next to is left to fail later
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    fatal(run, std::string(what) + " başka bir ruvd çalışması tarafından kullanılıyor:" + tree);
  }
  run.lock_fds.push_back(fd);  // commands keep it too
}

// The real place of a tree, refused when it is the root.
std::string tree_place(const Run& run, const char* key, const std::string& value) {
  std::string real, err;
  if (!tree_real_path(value, &real, &err)) fatal(run, dir_setting_text(key, value) + " çözülemedi: " + err);
  if (real == "/") fatal(run, dir_setting_text(key, value) + " kök dizini");
  return real;
}

// Emptying `tree` must not remove the work directory, the recipe directory
// or the source store: each is checked both as written and with its links
// resolved, since the tree itself may be a link that replaces a path.
void check_keeps(const Run& run, const char* key, const std::string& value, const std::string& tree,
                 const std::string& path, const char* what) {
  if (path.empty()) return;
  std::string real;
  bool hit = path_within(clean_path(path), tree);
  if (!hit && resolve_existing(path, &real, nullptr)) hit = path_within(real, tree);
  if (hit) fatal(run, dir_setting_text(key, value) + " " + what + " kapsıyor");
}

// A relative tree lies in the work directory, made absolute once here so that
// the package stages, which change into the package tree, and the commands,
// which see it as $SRC or $PKG, all mean the same directory. One shared
// configuration with relative trees then gives each work directory trees of
// its own.
void absolute_tree(Run& run, const char* key, std::string* value) {
  if ((*value)[0] == '/' || run.work_dir.empty()) return;  // without a work directory PKG is refused below
  const std::string relative = *value;
  *value = clean_path(run.work_dir + "/" + relative);
  // The entry is expanded by the shell before each command; a path with
  // bytes the shell would read goes in quoted, so $SRC is the path itself.
  const std::string entry = shell_text(*value);
  for (EnvEntry& e : run.env_list)
    if (e.name == key && e.value == relative) e.value = entry;
}

// A tree that -d or -p goes on with must be there, a directory of its own
// (not a link: every other run replaces a link with a directory) holding
// something.
void need_tree(const Run& run, const std::string& tree, const std::string& mode, const char* what,
               const char* makers) {
  struct stat st;
  bool ok = ::lstat(tree.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (ok) {
    std::vector<std::string> names;
    ok = list_dir(tree, &names, nullptr) && !names.empty();
  }
  if (!ok)
    fatal(run, mode + " kipi var olan " + what + "nı kullanır, ama " + what + " yok ya da boş:" + tree + " (önce " +
                   makers + ")");
}

// Read once, before anything is touched: a value that cannot be used must
// not leave the trees emptied for a run that then stops.
void read_source_date(Run& run) {
  const char* value = getenv("SOURCE_DATE_EPOCH");
  if (!value || !*value) return;  // empty is unset, as the convention has it
  int64_t epoch = 0;
  switch (parse_epoch(value, &epoch)) {
    case EpochParse::Ok:
      run.source_date_epoch = epoch;
      return;
    case EpochParse::NotNumber:
      fatal(run, std::string("SOURCE_DATE_EPOCH bir sayı değil: ") + value);
    case EpochParse::TooLarge:
      fatal(run, std::string("SOURCE_DATE_EPOCH çok büyük: ") + value);
  }
}

// The program's own environment as it is now, "NAME=value" each: the one
// place below main that reads it; what the layers below need of it is handed
// to them.
std::vector<std::string> program_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// MAKEFLAGS as ruvd was started with it: the descriptors of a jobserver that
// is there reach every command; the words of one that is gone are dropped
// from the environment the commands inherit (before any thread starts).
void take_jobserver(Run& run) {
  Jobserver j = find_jobserver(getenv("MAKEFLAGS"));
  run.jobserver_fds = j.fds;
  if (!j.changed) return;
  if (j.makeflags)
    setenv("MAKEFLAGS", j.makeflags->c_str(), 1);
  else
    unsetenv("MAKEFLAGS");
}

// The switches, from the environment the driver read: each value that
// cannot be used gets a line, the last one fatal, before anything is
// touched.
void read_switches_strictly(Run& run) {
  std::vector<std::string> errors;
  run.switches = read_switches(run.environment, &errors);
  for (size_t i = 0; i + 1 < errors.size(); ++i) log_line(run, errors[i]);
  if (!errors.empty()) fatal(run, errors.back());
}

}  // namespace

std::string config_path() {
  if (::access("./ruvd.ini", F_OK) == 0) return "./ruvd.ini";
  const char* tool = getenv("RUV_PATH");
  std::string base = tool ? tool : "/usr/kovra/ruv";
  return base + "/" + kToolSubdir + "/ruvd.ini";
}

void create_dirs(Run& run, const std::string& recipe_dir, FreshTrees fresh, const std::string& mode) {
  std::string src = ini_value(run.config, "export", "SRC");
  std::string pkg = ini_value(run.config, "export", "PKG");
  std::string store = ini_value(run.config, "export", "SOURCES_DIR");
  check_tree(run, "SRC", src, false);
  check_tree(run, "PKG", pkg, false);
  for (auto [key, value] : {std::pair<const char*, std::string*>{"SRC", &src}, {"PKG", &pkg}}) absolute_tree(run, key, value);
  check_tree(run, "PKG", pkg, true);
  run.src_dir = src + "/";
  run.pkg_dir = pkg + "/";
  run.sources_dir = store + "/";

  const std::string src_real = tree_place(run, "SRC", src);
  const std::string pkg_real = tree_place(run, "PKG", pkg);
  std::string cwd;
  resolve_existing(".", &cwd, nullptr);
  for (auto [key, value, tree] : {std::tuple<const char*, const std::string&, const std::string&>{"SRC", src, src_real},
                                  {"PKG", pkg, pkg_real}}) {
    check_keeps(run, key, value, tree, run.work_dir, "çalışma dizinini");
    check_keeps(run, key, value, tree, cwd, "çalışma dizinini");
    check_keeps(run, key, value, tree, recipe_dir, "talimat dizinini");
    if (!store.empty()) check_keeps(run, key, value, tree, store, "kaynak deposunu");
  }
  if (path_within(src_real, pkg_real) || path_within(pkg_real, src_real))
    fatal(run, dir_setting_text("SRC", src) + " ve PKG=" + pkg + " iç içe");

  run.src_real = src_real;
  run.pkg_real = pkg_real;
  lock_tree(run, src_real, "derleme ağacı");
  lock_tree(run, pkg_real, "paket ağacı");
  if (fresh == FreshTrees::PackageOnly) need_tree(run, src_real, mode, "derleme ağacı", "-a ya da -b");
  if (fresh == FreshTrees::None) need_tree(run, pkg_real, mode, "paket ağacı", "-b, -d ya da -i");
  std::vector<const std::string*> trees;
  if (fresh == FreshTrees::Both) trees.push_back(&src_real);
  if (fresh != FreshTrees::None) trees.push_back(&pkg_real);
  for (const std::string* tree : trees) {
    std::string err;
    if (!remove_tree(*tree, &err)) fatal(run, "dizin boşaltılamadı: " + err);
    make_dirs(*tree, 0777);
  }
}

void build_package(const Run& run, const Talimat& t) {
  log_line(run, "Derleme Başladı");
  run_script(run, t.build_script);
  log_line(run, "Derleme Bitti");
}

void install_package(const Run& run, const Talimat& t) {
  log_line(run, "Paket Kurma Başladı");
  run_script(run, t.install_script);
  log_line(run, "Paket Kurma Bitti");
}

namespace {

// A start-up failure: `text` on standard output, then exit status 1.
[[noreturn]] void startup_failure(const std::string& text) {
  write_out(1, text);
  throw RunExit{1};
}

// The usage and version requests, and a missing recipe directory: the exit
// status when the command line alone answers, else nothing.
std::optional<int> command_line_answer(int argc, char** argv) {
  if (argc < 2) {
    write_all(2, kUsage);
    return 1;
  }
  std::string arg1 = argv[1];
  if (arg1 == "-h" || arg1 == "--help") {
    write_all(1, kUsage);
    return 0;
  }
  if (arg1 == "--version") {
    write_all(1, std::string("ruvd ") + RUVD_VERSION + "\n");
    return 0;
  }
  return std::nullopt;
}

void load_configuration(Run& run) {
  std::string err;
  if (!ini_load(config_path(), IniMode::Config, {}, &run.config, &err)) startup_failure("ruvd.ini okunamadı: " + err);
  run.work_dir = current_dir(getenv("PWD"));
}

// The recipe directory as an absolute path. A relative one cannot be made
// absolute without a working directory; it is then left empty, and the
// recipe file is not found.
std::string recipe_dir(const Run& run, const std::string& arg) {
  if (arg[0] == '/') return clean_path(arg);
  if (!run.work_dir.empty()) return clean_path(run.work_dir + "/" + arg);
  return "";
}

// The environment list's first entries, then the trees, locked, and emptied
// as far as the mode starts afresh.
void prepare_trees(Run& run, const Talimat& t, const std::string& mode) {
  prepare_env(run);
  FreshTrees fresh = mode == "-d" ? FreshTrees::PackageOnly : mode == "-p" ? FreshTrees::None : FreshTrees::Both;
  create_dirs(run, t.dir, fresh, mode);
}

// Reads the recipe into `t`, opens the run log and shows the summary (after
// the warning for a mode it does not know).
Ini load_recipe(Run& run, Talimat& t, const std::string& mode) {
  std::string recipe_path = t.dir + "/talimat";
  log_line(run, t.dir + " işlenecek");
  if (!path_exists(recipe_path)) startup_failure("talimat dosyası bulunamadı: " + recipe_path + "\n");
  Ini recipe;
  std::string err;
  std::string text;
  if (!ini_load(recipe_path, IniMode::Recipe, kRecipeRawSections, &recipe, &err, &text))
    startup_failure("Fail to read file: " + err);
  // The package names the recipe text it was built from, whatever happens
  // to the file during the run.
  t.text_hash = hex_digest("sha256", text);

  parse_headers(run, recipe, t);
  prepare_pkg_env(run, t);
  parse_sources(run, recipe, t);
  parse_hashes(recipe, t);
  parse_build(run, recipe, t, "derle");
  parse_build(run, recipe, t, "pakur");

  std::string log_name = t.name + "_" + t.version + "-" + t.release + ".log";
  run.log_fd = ::open(log_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (run.log_fd < 0) abort_run(sys_error("open", log_name, errno));
  run.log_path = run.work_dir.empty() ? log_name : run.work_dir + "/" + log_name;
  if (!known_mode(mode)) log_warning(run, unknown_mode_text(mode) + "; yalnızca talimat özeti yazılır");
  Print(t);
  return recipe;
}

// Fetch, verify and unpack (-b and -a).
void unpack_stages(Run& run, const Talimat& t, StageClock& clock) {
  const Fetched fetched = fetch_sources(run, t);
  check_sources(run, t, fetched);
  clock.lap("kaynaklar ve doğrulama");
  extract_sources(run, t, fetched);
  clock.lap("açma");
}

// The build script (-b and -d).
void build_stage(Run& run, const Talimat& t, StageClock& clock) {
  run.stage = "derleme";
  build_package(run, t);
  clock.lap("derleme");
}

// The install script into the emptied package tree; an install that put
// nothing there would only fail later, in the archiver's words.
void install_stage(Run& run, const Talimat& t, StageClock& clock) {
  run.stage = "paket kurma";
  install_package(run, t);
  clock.lap("kurulum");
  std::vector<std::string> names;
  list_dir(run.pkg_dir, &names, nullptr);
  if (names.empty()) fatal(run, "kurulum betiği paket ağacına hiçbir şey kurmadı:" + run.pkg_dir);
  std::string empty = empty_tree_warning(run.pkg_dir);
  if (!empty.empty()) log_warning(run, empty);
}

// Every package stage and the closing summary.
void package_stages(Run& run, const Talimat& t, StageClock& clock) {
  run.stage = "paketleme";
  run.confine_tools = true;
  process_files(run);
  if (run.switches.qa) {
    // After the clean-up, so that only what will be packed is judged.
    std::vector<std::string> findings = package_check_warnings(run);
    run.package_findings = findings.size();
    log_warnings(run, findings);
  }
  generate_meta(run, t);
  copy_scripts(run, t);
  // What the archive will not hold is said before the content list is made.
  log_warnings(run, left_out_warnings(run.pkg_dir, drop_sockets(run)));
  generate_mtree(run);
  generate_libs(run);
  clock.lap("paket aşamaları");
  generate_package(run, t);
  clock.lap("sıkıştırma");
  generate_package_info(run, t);
  clock.lap("paket bilgisi");
  run.stage.clear();
  run.confine_tools = false;
  std::string package = run.work_dir + "/" + package_file_name(t);
  for (const std::string& line : closing_summary(run, package, clock)) log_line(run, line);
}

// -p packs the tree a run before left: what the package stages wrote into it
// then (the meta directory, the content list) is theirs to write again, so
// the package comes out as that run's did.
void forget_package_outputs(Run& run) {
  for (const char* own : {".meta", ".icbilgi"}) {
    std::string err;
    if (!remove_tree(run.pkg_dir + own, &err)) fatal(run, "dizin boşaltılamadı: " + err);
  }
}

// With the sandbox switch on, the sandbox is made once, as soon as the trees
// are there and before the recipe is read, since reading it may already
// expand its text. A machine that cannot make it stops the run where the
// sandbox is first needed: a recipe text that needs a shell, or else
// before the first download and script (require_sandbox).
void prepare_sandbox(Run& run, const Talimat& t) {
  SandboxPlan plan;
  sandbox_system_view("", &plan.system_args, &plan.system_shown);
  plan.writable = {run.src_real, run.pkg_real};
  // Each place both as written and with its links resolved.
  auto both = [](const std::string& p, std::vector<std::string>* into) {
    if (p.empty()) return;
    std::string real;
    if (resolve_existing(p, &real, nullptr)) into->push_back(real);
    if (p[0] == '/' && clean_path(p) != real) into->push_back(clean_path(p));
  };
  both(t.dir, &plan.readable);
  both(run.sources_dir, &plan.readable);
  both(run.work_dir, &plan.hidden);
  std::string bash;
  if (!find_program(own_search_path(run), "bash", &bash)) bash = "bash";
  std::string err;
  if (!sandbox_check(&plan, own_search_path(run), {bash, "-c", ":"}, run.environment, &err))
    run.sandbox_failure = err;
  else
    run.sandbox = std::move(plan);
}

void require_sandbox(const Run& run) {
  if (run.switches.sandbox && !run.sandbox) fatal(run, run.sandbox_failure);
}

// -g writes the checksums; -b fetches, builds and packs; -a only fetches and
// unpacks; -d builds and packs what is unpacked; -i installs and packs; -p
// packs what is installed; any other mode stops after the summary.
void run_mode(Run& run, const Ini& recipe, const Talimat& t, const std::string& mode, StageClock& clock) {
  if (mode == "-g") {
    write_checksums(run, recipe, t, [&](const std::string& section) {
      return source_checksums(run, section, t, fetch_sources(run, t));
    });
    return;
  }
  if (!known_mode(mode)) return;
  log_warnings(run, recipe_warnings(run, recipe, t));
  require_sandbox(run);
  clock.lap("hazırlık");
  if (mode == "-b" || mode == "-a") unpack_stages(run, t, clock);
  if (mode == "-a") {
    for (const std::string& line : unpack_summary(run, t.archive, clock)) log_line(run, line);
    return;
  }
  if (mode == "-b" || mode == "-d") build_stage(run, t, clock);
  if (mode == "-p")
    forget_package_outputs(run);
  else
    install_stage(run, t, clock);
  package_stages(run, t, clock);
}

int run_driver(int argc, char** argv) {
  if (std::optional<int> status = command_line_answer(argc, argv)) return *status;
  const std::string mode = argc > 2 ? argv[2] : "-b";
  StageClock clock;
  Run run;
  ExpandState expansion;
  run.expansion = &expansion;
  take_jobserver(run);
  run.environment = program_environment();  // after the jobserver's words were mended
  read_switches_strictly(run);
  read_source_date(run);
  if (run.switches.strict && !known_mode(mode)) fatal(run, unknown_mode_text(mode) + "; RUVD_STRICT=1 ile reddedildi");
  Talimat t;
  load_configuration(run);
  check_interrupt(run);  // a signal while the configuration was read: nothing is touched yet
  t.dir = recipe_dir(run, argv[1]);
  // Before the trees are emptied: a name that cannot make a package stops
  // the run while nothing has been touched. (Without a working directory
  // there is no path, and the recipe file is not found.)
  if (!t.dir.empty()) check_recipe_dir(run, t.dir, &t);
  prepare_trees(run, t, mode);
  if (run.switches.sandbox) prepare_sandbox(run, t);
  const Ini recipe = load_recipe(run, t, mode);
  try {
    check_interrupt(run);
    run_mode(run, recipe, t, mode, clock);
    check_interrupt(run);  // the last stage's own work, or the summary alone, was interrupted
  } catch (const RunExit&) {
    // However the run ends early (a fatal line, an abort, an interrupt),
    // what exists only until a stage completes must not outlive it.
    for (const std::string& path : run.temp_files) unlink_non_dir(path);
    throw;
  }
  return 0;
}

}  // namespace

int ruvd_main(int argc, char** argv) {
  try {
    return run_driver(argc, argv);
  } catch (const RunExit& e) {
    return e.status;
  }
}
