/*
 * Turns parse-tree nodes back into template text for error messages, creates nodes, and tells
 * blank trees from those with content. node_string() starts from an empty string, which
 * write_node() and write_pipe() extend while calling each other down the tree. The text is rebuilt
 * from the nodes, so spacing inside actions need not match the source. The parser uses the
 * blankness test to decide whether a definition may be replaced.
 */
#include "tmpl/tree.h"

#include <string_view>

#include "text.h"
#include "tmpl.h"

namespace tmpl {
namespace {

void write_node(const Node& n, std::string& sb);

// Adds no parentheses itself; the callers do so where a pipeline is a command's argument, as in "f
// (g .x)", or the operand of a chain.
void write_pipe(const Node& p, std::string& sb) {
  for (size_t i = 0; i < p.declared.size(); i++) {
    if (i > 0) sb += ", ";
    write_node(*p.declared[i], sb);
  }
  if (!p.declared.empty()) sb += p.is_assign ? " = " : " := ";
  for (size_t i = 0; i < p.nodes.size(); i++) {
    if (i > 0) sb += " | ";
    write_node(*p.nodes[i], sb);
  }
}

void write_node(const Node& n, std::string& sb) {
  switch (n.type) {
    case NodeType::Text: sb += n.text; break;
    case NodeType::Comment: sb += "{{" + n.text + "}}"; break;
    case NodeType::Action: sb += "{{"; write_pipe(*n.pipe, sb); sb += "}}"; break;
    case NodeType::If: case NodeType::With: case NodeType::Range:
      sb += n.type == NodeType::If ? "{{if " : n.type == NodeType::With ? "{{with " : "{{range ";
      write_pipe(*n.pipe, sb);
      sb += "}}";
      write_node(*n.list, sb);
      // An else-if has no form of its own: it prints as {{else}}{{if ...}}...{{end}}{{end}}.
      if (n.else_list) { sb += "{{else}}"; write_node(*n.else_list, sb); }
      sb += "{{end}}";
      break;
    case NodeType::List:
      for (auto& c : n.nodes) write_node(*c, sb);
      break;
    case NodeType::Template:
      sb += "{{template " + quote_text(n.text);
      if (n.pipe) { sb += ' '; write_pipe(*n.pipe, sb); }
      sb += "}}";
      break;
    case NodeType::Break: sb += "{{break}}"; break;
    case NodeType::Continue: sb += "{{continue}}"; break;
    case NodeType::Pipe: write_pipe(n, sb); break;
    case NodeType::Command:
      for (size_t i = 0; i < n.nodes.size(); i++) {
        if (i > 0) sb += ' ';
        if (n.nodes[i]->type == NodeType::Pipe) { sb += '('; write_pipe(*n.nodes[i], sb); sb += ')'; }
        else write_node(*n.nodes[i], sb);
      }
      break;
    case NodeType::Identifier: sb += n.text; break;
    case NodeType::Dot: sb += '.'; break;
    case NodeType::Nil: sb += "nil"; break;
    case NodeType::Field:
      for (auto& id : n.names) sb += "." + id;
      break;
    case NodeType::Variable:
      for (size_t i = 0; i < n.names.size(); i++) {
        if (i > 0) sb += '.';
        sb += n.names[i];
      }
      break;
    case NodeType::Chain:
      if (n.pipe->type == NodeType::Pipe) { sb += '('; write_pipe(*n.pipe, sb); sb += ')'; }
      else write_node(*n.pipe, sb);
      for (auto& f : n.names) sb += "." + f;
      break;
    case NodeType::Bool: sb += n.boolean ? "true" : "false"; break;
    case NodeType::Number: case NodeType::String: sb += n.text; break;
    case NodeType::End: sb += "{{end}}"; break;
    case NodeType::Else: sb += "{{else}}"; break;
  }
}

}  // namespace

NodePtr make_node(NodeType type, size_t pos) { return std::make_unique<Node>(type, pos); }

std::string node_string(const Node& n) {
  std::string s;
  write_node(n, s);
  return s;
}

bool is_empty_tree(const Node* n) {
  if (!n) return true;
  switch (n->type) {
    case NodeType::Comment: return true;
    case NodeType::List:
      for (auto& c : n->nodes)
        if (!is_empty_tree(c.get())) return false;
      return true;
    case NodeType::Text:
      for (size_t i = 0; i < n->text.size();) {
        size_t w;
        char32_t r = decode_utf8(std::string_view(n->text).substr(i), &w);
        // A replacement character one byte wide comes from malformed UTF-8, as a real one takes
        // three bytes. Such a byte counts as content, like the first character that is not white
        // space.
        if (!(w == 1 && r == kReplacementChar) && is_unicode_space(r)) { i += w; continue; }
        return false;
      }
      return true;
    default: return false;
  }
}

}  // namespace tmpl

// Defined where tree.h makes Template complete, as delete needs; the trees go with the map that
// owns them.
void TemplateDeleter::operator()(Template* t) const { delete t; }
