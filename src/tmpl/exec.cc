// The executor walks the tree and streams into the output. Execution errors
// are thrown inside and caught in tmpl_execute; they name the template, the
// line and byte column of the node being evaluated and the node as text.
#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"
#include "tmpl.h"
#include "tmpl/builtins.h"
#include "tmpl/format.h"
#include "tmpl/limits.h"
#include "tmpl/tree.h"
#include "tmpl/value.h"

namespace tmpl {
namespace {

// Holds the finished message: errorf has already put the position and node into it, so
// tmpl_execute hands it to the caller unchanged.
struct ExecError {
  std::string msg;
};


// One entry of the variable stack. Names may repeat there; a lookup starts at the top, so the
// newest entry shadows older ones.
struct Var {
  std::string name;
  Value value;
};

// What walk tells its caller to do next. Break and Continue travel up through lists and if/with
// nodes until they reach walk_range.
enum class Flow { Normal, Break, Continue };

// State of one run, shared by the mutually recursive walk and eval functions. tmpl, tree, out and
// at point to objects owned elsewhere that must outlive the run.
struct Exec {
  const Template* tmpl;
  const TemplateTree* tree = nullptr;
  std::string* out;
  // One flat stack serves as the scopes: a construct notes the size on entry and cuts back to it
  // on leaving.
  std::vector<Var> vars;
  // Index of the current template's "$". Lookups stop here, so a called template can't see its
  // caller's variables.
  size_t var_base = 0;
  // The node an error is blamed on. Evaluating a child moves it, so code that may fail afterwards
  // has to set it again.
  const Node* at = nullptr;
  int depth = 0;
  uint64_t steps = 0;
  ByteBudget budget;


  // Error texts are built out of line so that the recursive functions keep
  // small stack frames.
  template <class F>
  [[noreturn, gnu::noinline, gnu::cold]] void fail(F&& make_msg) {
    errorf(make_msg());
  }
  [[noreturn, gnu::noinline]] void errorf(const std::string& msg) {
    std::string name = quote_text(tree->name);
    if (!at) throw ExecError{"template: " + tree->name + ": " + msg};
    std::string_view text = tmpl->text;
    // Clamped because substr throws when the start lies beyond the text, and the counting below
    // relies on pos being in range.
    size_t pos = at->pos <= text.size() ? at->pos : text.size();
    std::string_view before = text.substr(0, pos);
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    int64_t line = 1;
    for (char c : before) line += c == '\n';
    std::string context = node_string(*at);
    if (context.size() > 20) context = std::string(utf8_prefix(context, 20)) + "...";
    // Two names appear: parse_name says whose text the line belongs to, while `name` is the tree
    // being run, which differs inside a called template.
    throw ExecError{"template: " + tmpl->parse_name + ":" + std::to_string(line) + ":" + std::to_string(static_cast<int64_t>(col)) +
                    ": executing " + name + " at <" + context + ">: " + msg};
  }

  // Called for each node walked and each command evaluated. A range body is a node too, so even an
  // empty body uses up a step per iteration.
  void step() {
    if (++steps > kMaxSteps) fail([&] { return std::string("exceeded maximum number of steps (" + std::to_string(kMaxSteps) + ")"); });
  }
  void charge(uint64_t n) {
    if (!budget.charge(n)) output_limit();
  }
  [[noreturn, gnu::noinline, gnu::cold]] void output_limit() {
    fail([&] { return std::string("exceeded maximum output size (" + std::to_string(kMaxBytes) + " bytes)"); });
  }

  // One level of nesting for the lifetime of the object. Only calls of
  // templates can go this deep, since parsing bounds each tree's nesting.
  struct Deeper {
    Exec* e;
    explicit Deeper(Exec* x) : e(x) {
      // Must throw before the increment: the destructor doesn't run for an object whose
      // constructor threw, so nothing would undo it.
      if (e->depth >= kMaxExecDepth)
        e->fail([] { return "exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")"; });
      e->depth++;
    }
    ~Deeper() { e->depth--; }
  };

  Value var_value(const std::string& name) {
    // The decrement sits in the condition so that the unsigned index stops at var_base, even when
    // that is 0, without wrapping.
    for (size_t i = vars.size(); i-- > var_base;)
      if (vars[i].name == name) return vars[i].value;
    fail([&] { return std::string("undefined variable: " + name); });
  }
  // Changes the nearest existing variable in place, so an assignment inside an if or range body is
  // still seen after the body's own variables are dropped.
  void set_var(const std::string& name, const Value& v) {
    for (size_t i = vars.size(); i-- > var_base;)
      if (vars[i].name == name) {
        vars[i].value = v;
        return;
      }
    fail([&] { return std::string("undefined variable: " + name); });
  }

  void write(const std::string& s) {
    // Charged before appending, so a piece that the budget refuses adds nothing to the output.
    charge(s.size());
    *out += s;
  }

  Flow walk(const Value& dot, const Node& n) {
    at = &n;
    step();
    switch (n.type) {
      case NodeType::Action: {
        Value v = eval_pipeline(dot, n.pipe.get());
        // A pipeline that declares or assigns variables prints nothing.
        if (n.pipe->declared.empty()) {
          // The evaluation moved `at` to some inner node; an output limit error should name the
          // action.
          at = &n;
          write(print_value(v));
        }
        return Flow::Normal;
      }
      case NodeType::Break: return Flow::Break;
      case NodeType::Continue: return Flow::Continue;
      case NodeType::Comment: return Flow::Normal;
      case NodeType::If: case NodeType::With: return walk_if_or_with(dot, n);
      case NodeType::List:
        for (auto& c : n.nodes) {
          Flow f = walk(dot, *c);
          // Skips the rest of the list and passes the signal up.
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NodeType::Range: return walk_range(dot, n);
      case NodeType::Template: walk_template(dot, n); return Flow::Normal;
      case NodeType::Text: write(n.text); return Flow::Normal;
      default: fail([&] { return std::string("unknown node: " + node_string(n)); });
    }
  }

  Flow walk_if_or_with(const Value& dot, const Node& n) {
    Deeper d(this);
    // Taken before the pipeline runs, so variables declared in the condition are visible in both
    // branches and dropped with those of the branch.
    size_t mark = vars.size();
    Value v = eval_pipeline(dot, n.pipe.get());
    Flow f = Flow::Normal;
    // `with` makes the value the new dot, but its else branch keeps the old one.
    if (truth(v)) f = walk(n.type == NodeType::With ? v : dot, *n.list);
    else if (n.else_list) f = walk(dot, *n.else_list);
    vars.resize(mark);
    return f;
  }

  // Runs the body once for each integer from 0 up to the value, with that integer as dot. A value
  // of zero or less, or no value, runs the else list instead.
  Flow walk_range(const Value& dot, const Node& r) {
    Deeper d(this);
    at = &r;
    // Two marks: cutting back to mark0 also drops the loop variable, while cutting to `mark` keeps
    // it and drops what the body declared.
    size_t mark0 = vars.size();
    Value v = eval_pipeline(dot, r.pipe.get());
    size_t mark = vars.size();
    const auto& decl = r.pipe->declared;
    switch (v.kind) {
      case ValueKind::Int: case ValueKind::Uint8: {
        if (decl.size() > 1) fail([&] { return std::string("can't use " + value_text(v) + " to iterate over more than one variable"); });
        // Leaves the switch, not a loop, and so reaches the else list below.
        if (v.integer <= 0) break;
        for (int64_t k = 0; k < v.integer; k++) {
          // Elements take the kind of the count, so a Uint8 count yields Uint8 elements.
          Value elem = Value::of_int(k, v.kind);
          if (!decl.empty()) {
            // With an assignment the variable already exists further down the stack. With a
            // declaration eval_pipeline has just pushed it, holding the count itself, so it is the
            // top entry and gets overwritten.
            if (r.pipe->is_assign) set_var(decl[0]->names[0], elem);
            else vars[vars.size() - 1].value = elem;
          }
          Flow f = walk(elem, *r.list);
          vars.resize(mark);
          // Continue needs no test: the cleanup above is done and the loop simply goes on.
          if (f == Flow::Break) break;
        }
        vars.resize(mark0);
        return Flow::Normal;
      }
      case ValueKind::None: case ValueKind::Missing: break;
      default: fail([&] { return std::string("range can't iterate over " + value_text(v)); });
    }
    Flow f = Flow::Normal;
    // The else list is not part of this loop's body, so a break in it is returned and applies to
    // an enclosing range.
    if (r.else_list) f = walk(dot, *r.else_list);
    vars.resize(mark0);
    return f;
  }

  void walk_template(const Value& dot, const Node& t) {
    at = &t;
    auto it = tmpl->trees.find(t.text);
    if (it == tmpl->trees.end()) fail([&] { return std::string("template " + quote_text(t.text) + " not defined"); });
    Deeper d(this);
    // Evaluated while tree and var_base are still the caller's, so the argument can use the
    // caller's variables. Without a pipeline the template runs with no value as dot.
    Value v = t.pipe ? eval_pipeline(dot, t.pipe.get()) : Value();
    // An exception skips the restoring at the end of this function, which doesn't matter because
    // tmpl_execute catches it outside the whole walk. It also lets the error name the inner
    // template.
    const TemplateTree* saved_tree = tree;
    size_t saved_base = var_base;
    size_t mark = vars.size();
    tree = it->second.get();
    var_base = vars.size();
    vars.push_back(Var{"$", v});
    // The returned Flow is dropped, so a break or continue can't cross from a called template into
    // the caller's loop.
    walk(v, *tree->root);
    vars.resize(mark);
    var_base = saved_base;
    tree = saved_tree;
  }

  // Runs the commands left to right, feeding each result to the next one. Declared variables are
  // pushed and left on the stack; the caller's mark decides when they go.
  Value eval_pipeline(const Value& dot, const Node* pipe) {
    if (!pipe) return Value();
    Deeper d(this);
    at = pipe;
    // Missing means that nothing was piped, which differs from a piped nil: it keeps the first
    // command from receiving an extra argument.
    Value v = Value::missing();
    for (auto& cmd : pipe->nodes) v = eval_command(dot, *cmd, v);
    // Done after the last command, so in a declaration the right-hand side still sees an older
    // variable of the same name.
    for (auto& var : pipe->declared) {
      if (pipe->is_assign) set_var(var->names[0], v);
      else vars.push_back(Var{var->names[0], v});
    }
    return v;
  }

  // Literals, dot and parenthesised pipelines take no arguments, whether written after them or
  // piped in.
  void not_a_function(const Node& cmd, const Value& final) {
    if (cmd.nodes.size() > 1 || final.kind != ValueKind::Missing)
      fail([&] { return std::string("can't give argument to non-function " + node_string(*cmd.nodes[0])); });
  }

  // Only the first node decides what the command is; the nodes after it are arguments, which
  // eval_function reads from `cmd`.
  Value eval_command(const Value& dot, const Node& cmd, const Value& final) {
    step();
    const Node& first = *cmd.nodes[0];
    switch (first.type) {
      case NodeType::Field: return eval_field_node(dot, first, &cmd, final);
      case NodeType::Chain: return eval_chain_node(dot, first, &cmd, final);
      case NodeType::Identifier: return eval_function(dot, first, &cmd, final);
      case NodeType::Pipe:
        not_a_function(cmd, final);
        return eval_pipeline(dot, &first);
      case NodeType::Variable: return eval_variable_node(dot, first, &cmd, final);
      default: break;
    }
    at = &first;
    not_a_function(cmd, final);
    switch (first.type) {
      case NodeType::Bool: return Value::of_bool(first.boolean);
      case NodeType::Dot: return dot;
      case NodeType::Nil: fail([&] { return std::string("nil is not a command"); });
      case NodeType::Number: return ideal_constant(first);
      case NodeType::String: return Value::of_string(first.string_value);
      default: fail([&] { return std::string("can't evaluate command " + quote_text(node_string(first))); });
    }
  }

  Value ideal_constant(const Node& c) {
    at = &c;
    const Number& n = c.number;
    const std::string& t = c.text;
    if (n.is_complex) {
      Value v;
      v.kind = ValueKind::Complex;
      v.real = n.real;
      v.imaginary = n.imaginary;
      return v;
    }
    // Letters can mislead: 0x1e contains an "e" but is an integer, while 0x1p4 has a binary
    // exponent and is a float. Character constants such as 'e' are excluded for the same reason.
    bool hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && t.find_first_of("pP") == std::string::npos;
    bool char_constant = !t.empty() && t[0] == '\'';
    if (n.is_float && !hex_int && !char_constant && t.find_first_of(".eEpP") != std::string::npos) return Value::of_float(n.float_value);
    if (n.is_int) return Value::of_int(n.int_value);
    // Fits only an unsigned 64-bit integer, and constants without a type become int.
    if (n.is_uint) fail([&] { return std::string(t + " overflows int"); });
    return Value();
  }

  Value eval_field_node(const Value& dot, const Node& field, const Node* cmd, const Value& final) {
    at = &field;
    return eval_field_chain(dot, field.names, 0, cmd, final);
  }

  Value eval_chain_node(const Value& dot, const Node& chain, const Node* cmd, const Value& final) {
    at = &chain;
    if (chain.pipe->type == NodeType::Nil) fail([&] { return std::string("indirection through explicit nil in " + node_string(chain)); });
    // The parenthesised part is evaluated without the piped value.
    Value recv = eval_arg_any(dot, *chain.pipe);
    return eval_field_chain(recv, chain.names, 0, cmd, final);
  }

  Value eval_variable_node(const Value& dot, const Node& var, const Node* cmd, const Value& final) {
    (void)dot;
    at = &var;
    Value v = var_value(var.names[0]);
    if (var.names.size() == 1) {
      if (cmd) not_a_function(*cmd, final);
      return v;
    }
    // names[0] was the variable itself, so the fields start at index 1.
    return eval_field_chain(v, var.names, 1, cmd, final);
  }

  // Strings and numbers have neither fields nor methods; only "no value" lets a
  // chain go on (yielding no value).
  Value eval_field_chain(const Value& recv, const std::vector<std::string>& ident, size_t from, const Node*, const Value&) {
    for (size_t k = from; k < ident.size(); k++) {
      if (!recv.valid()) continue;
      fail([&] { return std::string("can't evaluate field " + ident[k] + " in type " + type_name(recv)); });
    }
    return Value();
  }

  // An argument passed to a parameter of type any.
  Value eval_arg_any(const Value& dot, const Node& n) {
    at = &n;
    switch (n.type) {
      case NodeType::Dot: return dot;
      case NodeType::Nil: return Value();
      // Nested evaluations get no command and no piped value: a function named as an argument is
      // called without arguments, and the pipe feeds only the command's own function.
      case NodeType::Field: return eval_field_node(dot, n, nullptr, Value::missing());
      case NodeType::Variable: return eval_variable_node(dot, n, nullptr, Value::missing());
      case NodeType::Pipe: return eval_pipeline(dot, &n);
      case NodeType::Identifier: return eval_function(dot, n, nullptr, Value::missing());
      case NodeType::Chain: return eval_chain_node(dot, n, nullptr, Value::missing());
      case NodeType::Bool: return Value::of_bool(n.boolean);
      case NodeType::Number: return ideal_constant(n);
      case NodeType::String: return Value::of_string(n.string_value);
      default: fail([&] { return std::string("can't handle " + node_string(n) + " for arg of type interface {}"); });
    }
  }

  // An argument passed to printf's format parameter (type string).
  Value eval_arg_string(const Value& dot, const Node& n) {
    at = &n;
    Value v;
    switch (n.type) {
      case NodeType::String: return Value::of_string(n.string_value);
      case NodeType::Nil: fail([&] { return std::string("cannot assign nil to string"); });
      // Literals of a wrong type are rejected as written, before evaluation; other nodes are
      // evaluated first and then checked by type.
      case NodeType::Bool: case NodeType::Number: fail([&] { return std::string("expected string; found " + node_string(n)); });
      default: v = eval_arg_any(dot, n);
    }
    return validate_string(v);
  }

  Value validate_string(const Value& v) {
    if (!v.valid()) fail([&] { return std::string("invalid value; expected string"); });
    if (v.kind != ValueKind::String) fail([&] { return std::string(std::string("wrong type for value; expected string; got ") + type_name(v)); });
    return v;
  }

  // Looks up the builtin, checks the argument count before evaluating anything, then evaluates the
  // arguments in the way the table entry asks for. `cmd` is null when the function is itself an
  // argument.
  Value eval_function(const Value& dot, const Node& ident, const Node* cmd, const Value& final) {
    at = &ident;
    const std::string& name = ident.text;
    const Builtin* b = find_builtin(name);
    if (!b) fail([&] { return std::string(quote_text(name) + " is not a defined function"); });
    std::vector<const Node*> args;
    if (cmd)
      for (size_t k = 1; k < cmd->nodes.size(); k++) args.push_back(cmd->nodes[k].get());
    // The piped value counts as one more argument, so {{1 | f 2}} calls f with two.
    size_t num_in = args.size() + (final.kind != ValueKind::Missing ? 1 : 0);
    if (b->variadic) {
      if (num_in < static_cast<size_t>(b->fixed))
        fail([&] { return std::string("wrong number of args for " + name + ": want at least " + std::to_string(b->fixed) + " got " + std::to_string(args.size())); });
    } else if (num_in != static_cast<size_t>(b->fixed)) {
      fail([&] { return std::string("wrong number of args for " + name + ": want " + std::to_string(b->fixed) + " got " + std::to_string(num_in)); });
    }
    const Node& where = cmd ? *cmd : ident;

    // These entries have no function to call, so this branch has to return. With `and 0 $x` the 0
    // is false, so it is the result and $x is not evaluated.
    if (b->arguments == Arguments::UntilFalse || b->arguments == Arguments::UntilTrue) {
      bool stop_at = b->arguments == Arguments::UntilTrue;
      Value v;
      for (const Node* a : args) {
        v = eval_arg_any(dot, *a);
        if (truth(v) == stop_at) return v;
      }
      // The piped value comes last and is the result when no written argument stopped the
      // evaluation.
      if (final.kind != ValueKind::Missing) v = final;
      return v;
    }

    std::vector<Value> argv;
    if (b->arguments == Arguments::FormatFirst) {
      if (!args.empty()) argv.push_back(eval_arg_string(dot, *args[0]));
      for (size_t k = 1; k < args.size(); k++) argv.push_back(eval_arg_any(dot, *args[k]));
      if (final.kind != ValueKind::Missing) {
        // With no written arguments the piped value takes the format's place and must be a string
        // as well.
        if (args.empty()) argv.push_back(validate_string(final));
        else argv.push_back(final);
      }
    } else {
      for (const Node* a : args) argv.push_back(eval_arg_any(dot, *a));
      if (final.kind != ValueKind::Missing) argv.push_back(final);
    }

    try {
      BuiltinCall call{argv, &budget, args.empty() ? nullptr : args[0], final};
      Value r = b->function(call);
      // A string result is charged when it is made, even if it is never printed; printing it later
      // charges its size again through write.
      if (r.kind == ValueKind::String) charge(r.text().size());
      return r;
    } catch (const FunctionError& e) {
      // Evaluating the arguments left `at` on one of them, but the failure belongs to the whole
      // call.
      at = &where;
      fail([&] { return std::string("error calling " + name + ": " + e.msg); });
    } catch (const ByteBudgetExceeded&) {
      output_limit();
    }
  }
};

}  // namespace
}  // namespace tmpl

// Runs the tree stored under the template's own name with `data` as dot. `err` may be null. After
// a failure, *out keeps what was written before it.
bool tmpl_execute(const Template& t, const std::string& data, std::string* out, std::string* err) {
  out->clear();
  auto it = t.trees.find(t.parse_name);
  // Text that defined no main tree gives empty output and counts as success.
  if (it == t.trees.end()) return true;
  tmpl::Exec e;
  e.tmpl = &t;
  e.tree = it->second.get();
  e.out = out;
  tmpl::Value dot = tmpl::Value::of_string(data);
  // The bottom entry, at var_base 0, so "$" in the main template is the input.
  e.vars.push_back(tmpl::Var{"$", dot});
  try {
    e.walk(dot, *e.tree->root);
  } catch (const tmpl::ExecError& x) {
    if (err) *err = x.msg;
    return false;
  } catch (const tmpl::FunctionError& x) {
    if (err) *err = "template: " + t.parse_name + ": " + x.msg;
    return false;
  } catch (const std::bad_alloc&) {
    if (err) *err = "template: " + t.parse_name + ": out of memory";
    return false;
  }
  return true;
}
