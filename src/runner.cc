#include "runner.h"

#include <limits.h>

#include <exception>
#include <functional>

#include "child.h"
#include "confine.h"
#include "expand.h"
#include "fs.h"
#include "log.h"
#include "output.h"
#include "sandbox.h"
#include "sandbox_batch.h"
#include "side_by_side.h"

namespace {

// Where a command runs: Own, ruvd's own command, on the host but in the
// sandbox during the package stages (with the switch on), since it reads
// what the scripts made; Script, a recipe script, in the sandbox with the
// switch on; Host, ruvd's own command on what it made itself, on the host.
enum class Where { Own, Script, Host };

// Whether exec takes `bash -c TEXT` with `env`: TEXT is one string, and the
// strings and their pointers must fit the room exec gives them (the 4096
// and PATH_MAX: slack for the program's path and a sandbox's arguments).
bool command_fits(const std::string& text, const std::vector<std::string>& env) {
  if (text.size() + 1 > kMaxArgString) return false;
  size_t bytes = text.size() + 1 + sizeof("bash") + sizeof("-c") + 4 * sizeof(char*) + 4096 + PATH_MAX;
  for (const std::string& e : env) bytes += e.size() + 1 + sizeof(char*);
  return bytes <= exec_room();
}

// A command ready to start: its child, and the memory file its script is
// read from when it is too long for exec (the child gets its own copy).
struct Command {
  Child child;
  UniqueFd script;
};

Command prepare_command(const Run& run, const std::string& command, bool trace, Where where,
                        std::vector<std::string> env, const std::vector<int>& extra_fds = {},
                        bool foreground = false, const std::string& dir = "") {
  Command cmd;
  Child* c = &cmd.child;
  const std::string text = trace ? "set -x;" + command : command;
  const bool confined = where == Where::Script;
  const bool in_sandbox = run.switches.sandbox && (confined || (where == Where::Own && run.confine_tools));
  // Only the recipe's scripts look for programs on the PATH as written.
  if (!confined) env = own_command_env(run, std::move(env));
  const bool fits = command_fits(text, env);
  *c = bash_child(text, std::move(env), own_search_path(run));
  c->foreground = foreground;
  c->dir = dir;
  c->started_count = run.children_started;
  c->fds = {{ChildFd::Capture}, {ChildFd::Shared}};
  for (int fd : extra_fds) c->fds.push_back({ChildFd::Given, fd});  // at 3, 4, ...
  // Commands hold the tree locks too: a script left running by a killed run
  // keeps the next run off the trees it is still writing into. A sandbox
  // gets none (nothing in it outlives it), so nothing in it can unlock them.
  if (!in_sandbox) c->keep_fds = run.lock_fds;
  c->pass_fds = run.jobserver_fds;
  // A script longer than exec takes as an argument (a recipe of thousands
  // of lines) is read by bash from a memory file on the descriptor after the
  // wired ones. Its first line closes that descriptor before the script's
  // own first command, so the commands never see it and the line numbers
  // stay the script's.
  // Without the file, bash is started as it is, and exec says what it refuses.
  if (!fits) {
    const std::string fd = std::to_string(c->fds.size() + 1);
    if (script_file("exec " + fd + "<&-;" + text, &cmd.script)) {
      c->argv = {"bash", "/dev/fd/" + fd};
      c->fds.push_back({ChildFd::Given, cmd.script.get()});
    }
  }
  if (confined && in_sandbox) {
    if (!run.sandbox) fatal(run, run.sandbox_failure.empty() ? "korumalı alan hazır değil" : run.sandbox_failure);
    // bwrap looks for bash on the commands' own PATH.
    c->argv = sandbox_command(*run.sandbox, sandbox_dir(run, dir), c->env, c->argv);
  } else if (in_sandbox) {
    std::string err;
    if (!confine_child(run, c, sandbox_dir(run, dir), &err, true)) fatal(run, err);
  }
  return cmd;
}

// `command` through bash with the commands' environment; a child that cannot
// be started aborts the run.
Child start_command(const Run& run, const std::string& command, bool trace, Where where = Where::Own,
                    const std::vector<int>& extra_fds = {}, const std::string& dir = "") {
  check_interrupt(run);
  // Run on its own, the command may read the terminal (a prompt).
  Command cmd = prepare_command(run, command, trace, where, command_env(run, dir), extra_fds, true, dir);
  std::string err;
  if (start_child(&cmd.child, &err) != ChildStart::Started) abort_run(err);
  return std::move(cmd.child);
}

// One of the commands run side by side.
struct Job {
  // How it ends the run before its command ran, each in its own way: the
  // fatal line of an environment that cannot be expanded, the abort of a
  // command that cannot be started, or the end (already reported) that work
  // deep in the expansion threw on the job's thread, thrown on again.
  enum class End { None, Fatal, Abort, Thrown };
  Child child;
  bool ok = false;
  std::string err;  // the command's failure, or what ends the run
  End end = End::None;
  std::exception_ptr thrown;
};

// Ends the run where job `j` ends it, as the one-at-a-time path would have
// at that command: its own end, else its command's failure.
[[noreturn]] void end_run_at(const Run& run, const Job& j) {
  switch (j.end) {
    case Job::End::Fatal: fatal(run, j.err);
    case Job::End::Abort: abort_run(j.err);
    case Job::End::Thrown: std::rethrow_exception(j.thrown);
    case Job::End::None: break;
  }
  fatal(run, "Çalıştırma betik hatası:" + j.err);
}

// Keeps what the expansion threw on a job's thread for the run's own thread.
void keep_thrown(Job* j) {
  j->end = Job::End::Thrown;
  j->thrown = std::current_exception();
}

// Expands the environment of a job and runs its command to its end; nothing
// is written, everything is kept in the job.
void run_job(const Run& run, const std::string& command, bool trace, const std::string& dir, Job* j) {
  try {
    std::vector<std::string> env;
    if (!try_command_env(run, &env, &j->err, dir)) {
      j->end = Job::End::Fatal;
    } else {
      Command cmd = prepare_command(run, command, trace, Where::Own, std::move(env), {}, false, dir);
      ChildStart started;
      j->ok = run_child(&cmd.child, &j->err, nullptr, &started);
      if (started != ChildStart::Started) j->end = Job::End::Abort;
      j->child = std::move(cmd.child);
    }
  } catch (const RunExit&) {  // an abort deep in the expansion, already reported
    keep_thrown(j);
  }
}

// run_commands_side_by_side for the package stages' tools with the sandbox on: the
// environments are expanded side by side as there, then the commands run in
// one sandbox, and are emitted, and end the run, as there.
void side_by_side_in_one_sandbox(const Run& run, const std::vector<std::string>& commands, bool trace,
                                 bool failure_ends, const std::string& dir,
                                 const std::function<void(size_t, Job&)>& emit) {
  check_interrupt(run);
  const size_t n = commands.size();
  std::vector<Job> jobs(n);
  std::vector<BatchCommand> batch(n);
  run_all_side_by_side(n, run.switches.jobs, [&](size_t k) {
    try {
      std::vector<std::string> env;
      if (!try_command_env(run, &env, &jobs[k].err, dir)) {
        jobs[k].end = Job::End::Fatal;
        return;
      }
      batch[k] = {trace ? "set -x;" + commands[k] : commands[k], own_command_env(run, std::move(env))};
    } catch (const RunExit&) {
      keep_thrown(&jobs[k]);
    }
  });
  // Only the commands before the first that cannot run.
  size_t first_end = 0;
  while (first_end < n && jobs[first_end].end == Job::End::None) ++first_end;
  batch.resize(first_end);
  std::string bash, err;
  if (!find_program(own_search_path(run), "bash", &bash, &err)) abort_run(err);
  std::vector<BatchResult> results;
  if (!run_sandboxed_batch(tools_plan(run), own_search_path(run), bash, sandbox_dir(run, dir), batch, run.switches.jobs, &results,
                           &err)) {
    check_interrupt(run);  // a signal that ended the sandbox ends the run as a signal does
    abort_run(err);
  }
  for (size_t k = 0; k < n; ++k) {
    Job& j = jobs[k];
    if (j.end != Job::End::None) end_run_at(run, j);
    if (!results[k].ran) break;  // stopped: interrupted
    j.ok = results[k].ok;
    j.err = results[k].err;
    j.child.output = {std::move(results[k].output)};
    emit(k, j);
    if (!j.ok && failure_ends) end_run_at(run, j);
  }
  check_interrupt(run);
}

// Runs `commands` up to run.switches.jobs at a time, each with its own
// environment expanded as start_command expands it, on threads of their own,
// and hands them to `emit` in list order, each once it and all before it
// have ended. The run then ends where the one-at-a-time path ends it: at the
// first command in list order that fails (when `failure_ends`), whose
// environment cannot be expanded, or that cannot be started, after the
// commands before it were emitted; a later command still running is waited
// for, and nothing of it is emitted.
void run_commands_side_by_side(const Run& run, const std::vector<std::string>& commands, bool trace, bool failure_ends,
                               const std::string& dir, const std::function<void(size_t, Job&)>& emit) {
  // One sandbox for them all, rather than one each.
  if (run.switches.sandbox && run.confine_tools && run.sandbox && commands.size() > 1)
    return side_by_side_in_one_sandbox(run, commands, trace, failure_ends, dir, emit);
  const size_t n = commands.size();
  std::vector<Job> jobs(n);
  // Each job is written by its own thread alone, and read only once it ended.
  size_t stopped = ::run_side_by_side(
      n, run.switches.jobs,
      [&](size_t k) {
        run_job(run, commands[k], trace, dir, &jobs[k]);
        return jobs[k].end == Job::End::None;
      },
      [&](size_t k) {
        Job& j = jobs[k];
        if (j.end != Job::End::None) return false;
        emit(k, j);
        return j.ok || !failure_ends;
      });
  if (stopped < n) end_run_at(run, jobs[stopped]);
  check_interrupt(run);
}

std::string complete_lines(std::string text) {
  size_t lf = text.rfind('\n');
  text.resize(lf == std::string::npos ? 0 : lf + 1);
  return text;
}

}  // namespace

void run_streamed_all(const Run& run, const std::vector<std::string>& commands,
                      const std::function<void(size_t)>& before, const std::string& dir) {
  if (run.switches.jobs <= 1) {
    for (size_t k = 0; k < commands.size(); ++k) {
      if (before) before(k);
      run_streamed(run, commands[k], true, dir);
    }
    return;
  }
  run_commands_side_by_side(run, commands, true, true, dir, [&](size_t k, Job& j) {
    if (before) before(k);
    write_output(run, j.child.output[0]);
  });
}

std::vector<std::string> run_captured_all(const Run& run, const std::vector<std::string>& commands,
                                          const std::string& dir) {
  std::vector<std::string> outs;
  if (run.switches.jobs <= 1) {
    for (const std::string& c : commands) outs.push_back(run_captured(run, c, false, {}, dir));
    return outs;
  }
  run_commands_side_by_side(run, commands, false, false, dir,
                   [&](size_t, Job& j) { outs.push_back(complete_lines(std::move(j.child.output[0]))); });
  return outs;
}

void run_streamed(const Run& run, const std::string& command, bool trace, const std::string& dir) {
  Child c = start_command(run, command, trace, Where::Own, {}, dir);
  stream_output(run, &c);
  check_interrupt(run);
}

bool run_streamed_ok(const Run& run, const std::string& command, std::string* err, std::string* output) {
  Child c = start_command(run, command, true);
  bool ok = stream_output_ok(run, &c, err, output);
  check_interrupt(run);
  return ok;
}

void run_streamed_with(const Run& run, const std::string& command, const std::vector<int>& fds) {
  Child c = start_command(run, command, true, Where::Own, fds);
  stream_output(run, &c);
  check_interrupt(run);
}

void run_streamed_host(const Run& run, const std::string& command, const std::string& dir) {
  Child c = start_command(run, command, true, Where::Host, {}, dir);
  stream_output(run, &c);
  check_interrupt(run);
}

void run_script(const Run& run, const std::string& script) {
  // Strict mode: the first failing line (or part of a pipeline) ends the
  // script with its status, which ends the run.
  Child c = start_command(run, run.switches.strict ? "set -e -o pipefail\n" + script : script, true, Where::Script);
  stream_output(run, &c);
  check_interrupt(run);
}

std::string run_captured(const Run& run, const std::string& command, bool trace, const std::vector<int>& fds,
                         const std::string& dir) {
  Child c = start_command(run, command, trace, Where::Own, fds, dir);
  collect_outputs({&c});
  std::string err;
  finish_child(&c, &err);  // what was printed is the answer, whatever the status
  check_interrupt(run);
  return complete_lines(std::move(c.output[0]));
}
