// The template parser: recursive descent over the lexer's items with up to
// three items of look-ahead. It checks function names and variables while it
// builds the tree, so such mistakes are parse errors with the line they are
// on. Parse errors are thrown inside and caught in tmpl_parse.
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "text.h"
#include "tmpl.h"
#include "tmpl/builtins.h"
#include "tmpl/lexer.h"
#include "tmpl/limits.h"
#include "tmpl/number.h"
#include "tmpl/tree.h"

namespace tmpl {
namespace {

struct ParseError {
  std::string msg;
};

// What the trees of one template share while they are parsed.
struct Parser {
  // The trees share one lexer position, so a tree parser that hands over to another must hold no
  // looked-ahead items: they sit in its own token array, where the other would miss them.
  Lexer lexer;
  std::string parse_name;
  std::map<std::string, std::unique_ptr<TemplateTree>>* tree_set;
  int depth = 0;  // nesting of parentheses and blocks, across all trees
};

// One tree being parsed: the main text, a {{define}} body or a {{block}} body.
struct TreeParser {
  Parser* parser;
  std::string name;
  NodePtr root;
  // Items read ahead, used as a stack: the next one handed out is token[peek_count - 1], and
  // token[0] is the last item taken from the lexer.
  Item token[3];
  int peek_count = 0;
  // The names in scope, as a stack that control() cuts back to its old length. A define or block
  // body starts afresh with "$", so it cannot use variables of the text around it.
  std::vector<std::string> vars{"$"};
  int action_line = 0;
  // Counts the enclosing {{range}} lists of this tree only, so a {{break}} in a block body is
  // rejected even if the block itself stands inside a range.
  int range_depth = 0;

  TreeParser(Parser* owner, std::string tree_name) : parser(owner), name(std::move(tree_name)) {}

  // Error texts are built out of line so that the recursive functions keep
  // small stack frames.
  template <class F>
  [[noreturn, gnu::noinline, gnu::cold]] void fail(F&& make_msg) {
    errorf(make_msg());
  }
  // The line reported is that of token[0], the last item this tree parser took from the lexer;
  // after look-ahead it can lie beyond the item at fault.
  [[noreturn]] void errorf(const std::string& msg) {
    throw ParseError{"template: " + parser->parse_name + ":" + std::to_string(token[0].line) + ": " + msg};
  }

  // With peek_count at 2 this gives token[1], then token[0], then reads the lexer again. The item
  // stays in its slot, so backup() can bring it back as long as no other read has overwritten it.
  Item next() {
    if (peek_count > 0) peek_count--;
    else token[0] = parser->lexer.next_item();
    return token[peek_count];
  }
  void backup() { peek_count++; }
  // Puts back two items: t1 is handed out first, then token[0], which must still hold the item
  // read after it.
  void backup2(Item t1) {
    token[1] = std::move(t1);
    peek_count = 2;
  }
  // The arguments are in reading order: t2 comes out first, then t1, then token[0].
  void backup3(Item t2, Item t1) {
    token[1] = std::move(t1);
    token[2] = std::move(t2);
    peek_count = 3;
  }
  Item peek() {
    if (peek_count > 0) return token[peek_count - 1];
    peek_count = 1;
    token[0] = parser->lexer.next_item();
    return token[0];
  }
  Item next_non_space() {
    Item t;
    for (;;) {
      t = next();
      if (t.type != ItemType::Space) break;
    }
    return t;
  }
  // Spaces passed over are lost, so code to which a space matters must call peek() first, as
  // pipeline() does.
  Item peek_non_space() {
    Item t = next_non_space();
    backup();
    return t;
  }
  Item expect(ItemType expected, const char* context) {
    Item t = next_non_space();
    if (t.type != expected) unexpected(t, context);
    return t;
  }
  [[noreturn, gnu::noinline, gnu::cold]] void unexpected(const Item& t, const char* context) {
    if (t.type == ItemType::Error) {
      std::string extra;
      if (action_line != 0 && action_line != t.line) {
        extra = " in action started at " + parser->parse_name + ":" + std::to_string(action_line);
        // A message that already ends in " action" gets only " started at NAME:LINE": the ten
        // characters of " in action" are cut off so that the word is not repeated.
        if (t.value.size() >= 7 && t.value.compare(t.value.size() - 7, 7, " action") == 0)
          extra = extra.substr(10);
      }
      fail([&] { return std::string(item_string(t) + extra); });
    }
    fail([&] { return std::string("unexpected " + item_string(t) + " in " + context); });
  }

  void enter(const char* what) {
    // Testing before counting keeps at most kMaxParseDepth levels open, which bounds the
    // recursion. A thrown error skips leave(), but it also ends the whole parse.
    if (parser->depth >= kMaxParseDepth) fail([&] { return std::string(what); });
    parser->depth++;
  }
  void leave() { parser->depth--; }

  // Stores the finished tree under its name. An absent or blank tree is replaced, a second one
  // with content is an error, and a blank one leaves the first in place: after {{define
  // "a"}}x{{end}}, a {{define "a"}} {{end}} changes nothing.
  void add() {
    auto& slot = (*parser->tree_set)[name];
    if (!slot || is_empty_tree(slot->root.get())) {
      slot = std::make_unique<TemplateTree>(TemplateTree{name, std::move(root)});
      return;
    }
    if (!is_empty_tree(root.get())) fail([&] { return std::string("template: multiple definition of template " + quote_text(name)); });
  }

  // The main text.
  void parse() {
    root = make_node(NodeType::List, peek().pos);
    while (peek().type != ItemType::Eof) {
      if (peek().type == ItemType::LeftDelim) {
        // A {{define}} is recognised only here, at the top level of the main text; inside a list
        // the item ends up in pipeline(), which rejects it.
        Item delim = next();
        if (next_non_space().type == ItemType::Define) {
          // This parser holds no look-ahead after the define item, so the new one continues
          // exactly where it stopped. The name "definition" is replaced by parse_definition().
          TreeParser def(parser, "definition");
          def.parse_definition();
          continue;
        }
        backup2(std::move(delim));
      }
      NodePtr n = text_or_action();
      if (n->type == NodeType::End || n->type == NodeType::Else) fail([&] { return std::string("unexpected " + node_string(*n)); });
      root->nodes.push_back(std::move(n));
    }
  }

  void parse_definition() {
    const char* context = "define clause";
    Item t = next_non_space();
    if (t.type != ItemType::String && t.type != ItemType::RawString) unexpected(t, context);
    if (!unquote(t.value, &name)) fail([&] { return std::string("invalid syntax"); });
    expect(ItemType::RightDelim, context);
    NodePtr end;
    root = item_list(&end);
    if (end->type != NodeType::End) fail([&] { return std::string("unexpected " + node_string(*end) + " in " + context); });
    add();
  }

  // Reads nodes up to the {{end}} or {{else}} that closes the list and hands that node over in
  // *next_node instead of adding it; the caller decides whether it fits. End of input throws, so
  // on return *next_node is set.
  NodePtr item_list(NodePtr* next_node) {
    NodePtr list = make_node(NodeType::List, peek_non_space().pos);
    while (peek_non_space().type != ItemType::Eof) {
      NodePtr n = text_or_action();
      if (n->type == NodeType::End || n->type == NodeType::Else) {
        *next_node = std::move(n);
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
    fail([&] { return std::string("unexpected EOF"); });
  }

  NodePtr text_or_action() {
    Item t = next_non_space();
    switch (t.type) {
      case ItemType::Text: {
        NodePtr n = make_node(NodeType::Text, t.pos);
        n->text = std::move(t.value);
        return n;
      }
      case ItemType::LeftDelim: {
        action_line = t.line;
        struct Clear {
          int& l;
          ~Clear() { l = 0; }
        } clear{action_line};
        return action();
      }
      case ItemType::Comment: {
        NodePtr n = make_node(NodeType::Comment, t.pos);
        n->text = std::move(t.value);
        return n;
      }
      default:
        unexpected(t, "input");
    }
  }

  NodePtr action() {
    Item t = next_non_space();
    switch (t.type) {
      case ItemType::Block: return block_control();
      case ItemType::Break: return break_control(t.pos, "{{break}}", NodeType::Break);
      case ItemType::Continue: return break_control(t.pos, "{{continue}}", NodeType::Continue);
      case ItemType::Else: return else_control();
      case ItemType::End: return make_node(NodeType::End, expect(ItemType::RightDelim, "end").pos);
      case ItemType::If: return control(NodeType::If, "if");
      case ItemType::Range: return control(NodeType::Range, "range");
      case ItemType::Template: return template_control();
      case ItemType::With: return control(NodeType::With, "with");
      default: break;
    }
    backup();
    Item first = peek();
    NodePtr n = make_node(NodeType::Action, first.pos);
    n->pipe = pipeline("command", ItemType::RightDelim);
    return n;
  }

  NodePtr break_control(size_t pos, const char* what, NodeType type) {
    Item t = next_non_space();
    if (t.type != ItemType::RightDelim) unexpected(t, what);
    if (range_depth == 0) fail([&] { return std::string(std::string(what) + " outside {{range}}"); });
    return make_node(type, pos);
  }

  NodePtr else_control() {
    Item ahead = peek_non_space();
    // For "{{else if" the If item stays unread and no closing delimiter is asked for; control()
    // finds it and parses the rest as a nested structure.
    if (ahead.type == ItemType::If || ahead.type == ItemType::With) return make_node(NodeType::Else, ahead.pos);
    Item t = expect(ItemType::RightDelim, "else");
    return make_node(NodeType::Else, t.pos);
  }

  NodePtr control(NodeType type, const char* context) {
    enter("max nesting depth exceeded");
    // Taken before the pipeline, so that variables it declares go out of scope as well. They stay
    // visible in both branches until the structure ends.
    size_t mark = vars.size();
    NodePtr n = make_node(type, 0);
    n->pipe = pipeline(context, ItemType::RightDelim);
    n->pos = n->pipe->pos;
    if (type == NodeType::Range) range_depth++;
    NodePtr next_node;
    n->list = item_list(&next_node);
    // Lowered before the else branch is read, so a {{break}} there belongs to an outer range or is
    // an error.
    if (type == NodeType::Range) range_depth--;
    if (next_node->type == NodeType::Else) {
      if (type == NodeType::If && peek().type == ItemType::If) {
        next();
        n->else_list = make_node(NodeType::List, next_node->pos);
        // {{if .a}}A{{else if .b}}B{{end}} becomes an If whose else_list holds one nested If. The
        // inner call consumes the single {{end}}, so none is looked for here. Each link of such a
        // chain takes one more nesting level.
        n->else_list->nodes.push_back(control(NodeType::If, "if"));
      } else if (type == NodeType::With && peek().type == ItemType::With) {
        next();
        n->else_list = make_node(NodeType::List, next_node->pos);
        n->else_list->nodes.push_back(control(NodeType::With, "with"));
      } else {
        n->else_list = item_list(&next_node);
        if (next_node->type != NodeType::End) fail([&] { return std::string("expected end; found " + node_string(*next_node)); });
      }
    }
    vars.resize(mark);
    leave();
    return n;
  }

  std::string template_name(const Item& t, const char* context) {
    if (t.type != ItemType::String && t.type != ItemType::RawString) unexpected(t, context);
    std::string s;
    if (!unquote(t.value, &s)) fail([&] { return std::string("invalid syntax"); });
    return s;
  }

  NodePtr block_control() {
    const char* context = "block clause";
    Item t = next_non_space();
    std::string tree_name = template_name(t, context);
    // The argument is read by this parser, with the variables in scope here, through its closing
    // delimiter; the body parser then starts at the first item of the body.
    NodePtr pipe = pipeline(context, ItemType::RightDelim);
    enter("max nesting depth exceeded");
    TreeParser block(parser, tree_name);
    NodePtr end;
    block.root = block.item_list(&end);
    if (end->type != NodeType::End) fail([&] { return std::string("unexpected " + node_string(*end) + " in " + context); });
    block.add();
    leave();
    // What remains in this tree is a template call with the same argument, while the body is
    // stored in the shared set.
    NodePtr n = make_node(NodeType::Template, t.pos);
    n->text = std::move(tree_name);
    n->pipe = std::move(pipe);
    return n;
  }

  NodePtr template_control() {
    const char* context = "template clause";
    Item t = next_non_space();
    std::string tree_name = template_name(t, context);
    NodePtr pipe;
    if (next_non_space().type != ItemType::RightDelim) {
      backup();
      pipe = pipeline(context, ItemType::RightDelim);
    }
    NodePtr n = make_node(NodeType::Template, t.pos);
    n->text = std::move(tree_name);
    n->pipe = std::move(pipe);
    return n;
  }

  NodePtr new_variable(size_t pos, const std::string& name_text) {
    NodePtr v = make_node(NodeType::Variable, pos);
    size_t b = 0;
    for (;;) {
      size_t e = name_text.find('.', b);
      v->names.push_back(name_text.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    return v;
  }

  // Reads optional declarations, then commands parted by "|", and consumes the closing item `end`.
  // The context is used in error texts, but the exact word "range" also permits a second variable.
  NodePtr pipeline(const char* context, ItemType end) {
    Item first = peek_non_space();
    NodePtr pipe = make_node(NodeType::Pipe, first.pos);
  decls:
    if (Item v = peek_non_space(); v.type == ItemType::Variable) {
      next();
      // Kept apart from the next item because it may be the space that peek_non_space() drops; if
      // this turns out to be no declaration, it must be put back.
      Item after = peek();
      Item nx = peek_non_space();
      if (nx.type == ItemType::Assign || nx.type == ItemType::Declare) {
        pipe->is_assign = nx.type == ItemType::Assign;
        next_non_space();
        pipe->declared.push_back(new_variable(v.pos, v.value));
        // The name counts as known from here on, so the value that follows may already use it.
        vars.push_back(v.value);
      } else if (nx.type == ItemType::Char && nx.value == ",") {
        next_non_space();
        pipe->declared.push_back(new_variable(v.pos, v.value));
        vars.push_back(v.value);
        // In "range $i, $e := .x" the first comma finds one variable and goes back for $e; another
        // comma would find two and fail. Other contexts fail at their first comma.
        if (strcmp(context, "range") == 0 && pipe->declared.size() < 2) {
          ItemType k = peek_non_space().type;
          if (k == ItemType::Variable || k == ItemType::RightDelim || k == ItemType::RightParen) goto decls;
          fail([&] { return std::string("range can only initialize variables"); });
        }
        fail([&] { return std::string("too many declarations in ") + context; });
      } else if (after.type == ItemType::Space) {
        // The space separates operands in command(): without it, "$x .a" would be read as the
        // single operand "$x.a".
        backup3(std::move(v), std::move(after));
      } else {
        backup2(std::move(v));
      }
    }
    for (;;) {
      Item t = next_non_space();
      if (t.type == end) {
        check_pipeline(*pipe, context);
        return pipe;
      }
      switch (t.type) {
        case ItemType::Bool: case ItemType::CharConstant: case ItemType::Complex: case ItemType::Dot: case ItemType::Field:
        case ItemType::Identifier: case ItemType::Number: case ItemType::Nil: case ItemType::RawString: case ItemType::String:
        case ItemType::Variable: case ItemType::LeftParen:
          // command() reads its first operand itself. It consumes a "|" that follows but leaves a
          // closing item for this loop.
          backup();
          pipe->nodes.push_back(command());
          break;
        default:
          unexpected(t, context);
      }
    }
  }

  void check_pipeline(const Node& pipe, const char* context) {
    if (pipe.nodes.empty()) fail([&] { return std::string("missing value for ") + context; });
    // Later stages must be able to take the result of the one before, which constants and dot
    // cannot. In ".a | 5" the command at index 1 fails and is reported as stage 2. Looking at
    // nodes[0] is valid because command() refuses to return an empty command.
    for (size_t i = 1; i < pipe.nodes.size(); i++) {
      switch (pipe.nodes[i]->nodes[0]->type) {
        case NodeType::Bool: case NodeType::Dot: case NodeType::Nil: case NodeType::Number: case NodeType::String:
          fail([&] { return std::string("non executable command in pipeline stage " + std::to_string(static_cast<int64_t>(i) + 1)); });
        default: break;
      }
    }
  }

  NodePtr command() {
    NodePtr cmd = make_node(NodeType::Command, peek_non_space().pos);
    for (;;) {
      peek_non_space();
      NodePtr op = operand();
      if (op) cmd->nodes.push_back(std::move(op));
      // Spaces are not skipped here, since operands must be parted by one: two string literals run
      // together are an error.
      Item t = next();
      if (t.type == ItemType::Space) continue;
      if (t.type == ItemType::RightDelim || t.type == ItemType::RightParen) backup();
      else if (t.type != ItemType::Pipe) unexpected(t, "operand");
      break;
    }
    if (cmd->nodes.empty()) fail([&] { return std::string("empty command"); });
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    if (!node) return node;
    // Only a field that touches the term is joined to it; a space in between would show up in this
    // peek().
    if (peek().type == ItemType::Field) {
      NodePtr chain = make_node(NodeType::Chain, peek().pos);
      while (peek().type == ItemType::Field) chain->names.push_back(next().value.substr(1));
      switch (node->type) {
        case NodeType::Field: {
          NodePtr f = make_node(NodeType::Field, chain->pos);
          f->names = node->names;
          for (auto& id : chain->names) f->names.push_back(id);
          return f;
        }
        case NodeType::Variable: {
          NodePtr v = make_node(NodeType::Variable, chain->pos);
          v->names = node->names;
          for (auto& id : chain->names) v->names.push_back(id);
          return v;
        }
        case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil: case NodeType::Dot:
          fail([&] { return std::string("unexpected . after term " + quote_text(node_string(*node))); });
        default:
          // A function name or a parenthesized pipeline arrives here; it has no names to merge
          // with, so it becomes the operand of the chain.
          chain->pipe = std::move(node);
          return chain;
      }
    }
    return node;
  }

  // Gives null, with the item put back, when no operand starts here. That is no error at this
  // level: command() decides what may follow.
  NodePtr term() {
    Item t = next_non_space();
    switch (t.type) {
      case ItemType::Identifier: {
        if (!find_builtin(t.value)) fail([&] { return std::string("function " + quote_text(t.value) + " not defined"); });
        NodePtr n = make_node(NodeType::Identifier, t.pos);
        n->text = std::move(t.value);
        return n;
      }
      case ItemType::Dot: return make_node(NodeType::Dot, t.pos);
      case ItemType::Nil: return make_node(NodeType::Nil, t.pos);
      case ItemType::Variable: {
        NodePtr v = new_variable(t.pos, t.value);
        for (auto& name : vars)
          if (name == v->names[0]) return v;
        fail([&] { return std::string("undefined variable " + quote_text(v->names[0])); });
      }
      case ItemType::Field: {
        NodePtr n = make_node(NodeType::Field, t.pos);
        n->names.push_back(t.value.substr(1));
        return n;
      }
      case ItemType::Bool: {
        NodePtr n = make_node(NodeType::Bool, t.pos);
        n->boolean = t.value == "true";
        return n;
      }
      case ItemType::CharConstant: case ItemType::Complex: case ItemType::Number: {
        NodePtr n = make_node(NodeType::Number, t.pos);
        n->text = t.value;
        std::string err;
        if (!parse_number_literal(t.value, t.type, &n->number, &err)) fail([&] { return std::string(err); });
        return n;
      }
      case ItemType::LeftParen: {
        enter("max expression depth exceeded");
        NodePtr n = pipeline("parenthesized pipeline", ItemType::RightParen);
        leave();
        return n;
      }
      case ItemType::String: case ItemType::RawString: {
        NodePtr n = make_node(NodeType::String, t.pos);
        // The literal must be unquoted before the next statement moves it into text.
        if (!unquote(t.value, &n->string_value)) fail([&] { return std::string("invalid syntax"); });
        n->text = std::move(t.value);
        return n;
      }
      default:
        backup();
        return nullptr;
    }
  }

};

}  // namespace
}  // namespace tmpl

// Gives null on a parse error or a failed allocation, with the reason in *err unless err is null;
// the half-built template is freed with t.
TemplatePtr tmpl_parse(const std::string& name, const std::string& text, std::string* err) {
  TemplatePtr t(new Template);
  t->parse_name = name;
  t->text = text;
  tmpl::Parser parser;
  parser.lexer.input = t->text;
  parser.parse_name = name;
  parser.tree_set = &t->trees;
  try {
    tmpl::TreeParser main(&parser, name);
    main.parse();
    // The main text is added last, when the definitions inside it are already stored: a non-blank
    // one bearing the template's own name clashes with main text that has content, but survives a
    // blank one.
    main.add();
  } catch (const tmpl::ParseError& e) {
    if (err) *err = e.msg;
    return nullptr;
  } catch (const std::bad_alloc&) {
    if (err) *err = "template: " + name + ": out of memory";
    return nullptr;
  }
  return t;
}
