// The parse tree of a template and the parsed template itself.
#ifndef RUVD_TMPL_TREE_H_
#define RUVD_TMPL_TREE_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tmpl/number.h"

namespace tmpl {

enum class NodeType {
  Text, Action, Comment, If, With, Range, List, Template, Break, Continue, Pipe, Command,
  Identifier, Dot, Nil, Field, Variable, Chain, Bool, Number, String, End, Else,
};

struct Node {
  NodeType type;
  size_t pos = 0;
  std::string text;                 // text, identifier, literal as written, template name
  std::string string_value;         // string literal value
  std::vector<std::string> names;   // field/variable parts; chain fields
  std::vector<std::unique_ptr<Node>> nodes;     // list items, command args, pipeline commands
  std::vector<std::unique_ptr<Node>> declared;  // variables the pipeline declares or assigns
  bool is_assign = false;
  bool boolean = false;
  Number number;
  std::unique_ptr<Node> pipe;       // action/control/template pipeline; chain operand
  std::unique_ptr<Node> list, else_list;
  Node(NodeType t, size_t p) : type(t), pos(p) {}
};
using NodePtr = std::unique_ptr<Node>;

NodePtr make_node(NodeType type, size_t pos);

// The node as template text, for error messages.
std::string node_string(const Node& n);

// Whether a tree holds nothing but comments and white space; such a
// definition can be replaced by a later one of the same name.
bool is_empty_tree(const Node* n);

// One named template: the main text, a {{define}} or a {{block}} body.
struct TemplateTree {
  std::string name;
  NodePtr root;
};

}  // namespace tmpl

struct Template {
  std::string parse_name;  // the name tmpl_parse was given
  std::string text;        // the source, for error locations
  std::map<std::string, std::unique_ptr<tmpl::TemplateTree>> trees;
};

#endif  // RUVD_TMPL_TREE_H_
