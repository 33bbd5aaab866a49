/*
 * Turns the words of a command line into one call of a command's action. The tree is built first
 * through add and the option adders, which bind each option to a variable outside the option;
 * execute then walks plain words down the tree, lets parseOptions write the values straight into
 * those variables, and answers help or version requests before it checks the argument count, the
 * pre-run step and the required options. Failures travel back as Error values, and only help and
 * version text is written out. Values, the given marks and the help and version flags stay set
 * after a run, so a tree carries them into a later execute call.
 */
#include "cli/command.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include "base/ascii.h"
#include "base/truth.h"
#include "base/utf8.h"

namespace yav::cli {

namespace {

// The word help prints after an option's name. A list reads as "string" because each use takes one
// text, and a switch has no word because it needs no value.
const char* kindName(OptionKind kind) {
  switch (kind) {
    case OptionKind::kText: return "string";
    case OptionKind::kTextList: return "string";
    case OptionKind::kInt: return "int";
    case OptionKind::kDuration: return "duration";
    case OptionKind::kBool: return "";
  }
  return "";
}

// Joins the typed value, the option's long name and the parser's reason, as in: invalid argument
// "ten" for "--limit" flag: not an integer. The long name appears even when the user typed the
// one-letter form.
Error invalidValue(const Option& o, std::string_view value, const Error& why) {
  return Error::wrap("invalid argument \"" + std::string(value) + "\" for \"--" + o.name +
                         "\" flag: ",
                     why);
}

/// Stores a value typed by the user into the option's target.
Error setValue(Option& o, std::string_view value) {
  // The pointer that matches the kind must be set; the public adders see to that. Parsed kinds
  // write their target only after the parse succeeds, so a refused value leaves the variable as it
  // was.
  switch (o.kind) {
    case OptionKind::kText:
      *o.text = std::string(value);
      break;
    case OptionKind::kTextList:
      // Each use appends, while for the other kinds a later use replaces the earlier value.
      o.list->emplace_back(value);
      break;
    case OptionKind::kBool: {
      auto b = parseBool(value);
      if (!b) return invalidValue(o, value, b.error());
      *o.flag = *b;
      break;
    }
    case OptionKind::kInt: {
      auto i = parseInteger(value);
      if (!i) return invalidValue(o, value, i.error());
      *o.integer = *i;
      break;
    }
    case OptionKind::kDuration: {
      auto d = parseDuration(value);
      if (!d) return invalidValue(o, value, d.error());
      *o.duration = *d;
      break;
    }
  }
  // Marks presence, not content: --domain "" counts as given and so satisfies a required option.
  // The mark is not set when the value was refused above.
  o.given = true;
  return {};
}

/// A word in double quotes with quotes, backslashes, control characters and
/// bytes that are not UTF-8 escaped, so an error shows exactly what was typed.
std::string quote(std::string_view word) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up compare as large values and the shift below yields an
    // index from 0 to 15.
    const auto c = static_cast<unsigned char>(word[i]);
    // The continue in these cases moves the outer loop on to the next byte; only the default case
    // reaches the code after the switch.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    char32_t cp = 0;
    const std::size_t n = utf8Sequence(word, i, cp);
    // A length of 0 means no well-formed character starts here. Just this one byte is escaped and
    // the next is tried afresh, so the bytes c0 af come out as \xc0\xaf. Control characters and
    // 0x7f are valid UTF-8, hence the separate tests.
    if (n == 0 || c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    out.append(word.substr(i, n));
    i += n - 1;
  }
  return out + "\"";
}

// Edit distance with a single row instead of a full table. After round i, row[j] is the cost of
// turning the first i bytes of a into the first j bytes of b. It counts bytes, so a non-ASCII
// letter can cost more than one. "mailboxs" to "mailboxes" gives 1, for the one inserted letter.
std::size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Keeps the old row[j] before it is overwritten, because the next column needs it as its
      // diagonal neighbour.
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

/// Near names for a word that names no command: a small edit distance or a
/// common prefix.
std::vector<std::string> suggestions(const Command& cmd, std::string_view word) {
  std::vector<std::string> out;
  const std::string w = asciiLower(word);
  for (const auto& c : cmd.children()) {
    if (c->hidden) continue;
    const std::string n = c->name();
    // An empty word is kept out of the prefix test because it is a prefix of every name. Both
    // sides are lowered, so letter case costs no edits, but the name is offered in its own
    // spelling.
    if (levenshtein(w, asciiLower(n)) <= 2 || (!w.empty() && asciiLower(n).rfind(w, 0) == 0)) {
      out.push_back(n);
    }
  }
  return out;
}

bool isBoolOption(Command& cmd, std::string_view arg) {
  // "--name" or "-x" (without "=") that names a switch takes no next word.
  if (arg.rfind("--", 0) == 0) {
    // An unknown name yields false here, which makes plainWords step over the following word as if
    // it were a value.
    Option* o = cmd.findOption(arg.substr(2));
    return o != nullptr && o->kind == OptionKind::kBool;
  }
  if (arg.size() == 2) {
    Option* o = cmd.findShorthand(arg[1]);
    return o != nullptr && o->kind == OptionKind::kBool;
  }
  return true;  // "-abc": shorthands packed into one word
}

/// Indices of the words that are neither options nor option values, as seen
/// by `cmd`. An option this command does not know is assumed to take a value,
/// so the word after it is never mistaken for a command.
std::vector<std::size_t> plainWords(Command& cmd, const std::vector<std::string>& args,
                                    const std::vector<bool>& used) {
  std::vector<std::size_t> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Words already taken as command names on an earlier pass stay in args, so that indices remain
    // stable, and are passed over here.
    if (used[i]) continue;
    const std::string& a = args[i];
    if (a == "--") break;
    // A lone "-" is too short to be an option and counts as a plain word, as it does in
    // parseOptions.
    if (a.size() > 1 && a[0] == '-') {
      if (a.find('=') == std::string::npos && !isBoolOption(cmd, a)) ++i;
      continue;
    }
    words.push_back(i);
  }
  return words;
}

// Only the words left over need returning, since option values go directly into their targets.
struct Parsed {
  std::vector<std::string> positional;
};

// Options are stored as they are met, so when a later word fails, the values before it have
// already been written.
Expected<Parsed> parseOptions(Command& cmd, const std::vector<std::string>& args) {
  Parsed p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      p.positional.insert(p.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.rfind("--", 0) == 0) {
      // Only the first "=" splits the word, so a value may contain more of them. For
      // --domain=d.example it stands at index 8, and the 6 characters after the dashes are the
      // name.
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      Option* o = cmd.findOption(name);
      if (o == nullptr) return Error("unknown flag: --" + name);
      std::string value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (o->kind == OptionKind::kBool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like: --step -x stores "-x" instead of reading
        // -x as an option.
        value = args[++i];
      } else {
        return Error("flag needs an argument: --" + name);
      }
      if (Error e = setValue(*o, value)) return e;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      // One word may pack several letters. Switches let the loop go on to the next letter, while
      // an option with a value uses up the rest of the word.
      for (std::size_t j = 1; j < a.size(); ++j) {
        Option* o = cmd.findShorthand(a[j]);
        if (o == nullptr) {
          return Error(std::string("unknown shorthand flag: '") + a[j] + "' in " + a);
        }
        std::string value;
        const std::string rest = a.substr(j + 1);
        if (o->kind == OptionKind::kBool) {
          // A switch letter takes a value only when joined by "=". The rest of the word is then
          // that value, so the letter loop is ended.
          if (rest.rfind('=', 0) == 0) {
            value = rest.substr(1);
            j = a.size();
          } else {
            value = "true";
          }
        } else {
          if (!rest.empty()) {
            // For a letter n that takes a value, -n5 and -n=5 both store "5"; one leading "=" is
            // dropped. With nothing after the letter, the next word is used.
            value = rest[0] == '=' ? rest.substr(1) : rest;
          } else if (i + 1 < args.size()) {
            value = args[++i];
          } else {
            return Error(std::string("flag needs an argument: '") + a[j] + "' in " + a);
          }
          j = a.size();
        }
        if (Error e = setValue(*o, value)) return e;
      }
      continue;
    }
    p.positional.push_back(a);
  }
  return p;
}

}  // namespace

// Every command gets --help and -h first, and findShorthand returns the first match, so a later
// option with the letter h would not be reached. The option keeps the address of helpFlag_, so a
// Command must stay where it was built; the tree holds its children by pointer for that.
Command::Command(std::string u, std::string s) : use(std::move(u)), shortHelp(std::move(s)) {
  addBool("help", &helpFlag_, false, "help for " + name()).shorthand = 'h';
}

// Without a space, find returns npos and the whole usage line is the name. "create LOCAL_PART"
// gives "create".
std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::path() const {
  return parent_ ? parent_->path() + " " + name() : name();
}

// Takes ownership and links the child back to this object, whose address must therefore stay
// fixed. The returned reference survives later additions, as the vector moves only the pointers.
// It does not go through children(), so calling it does not trigger a pending fill.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::add(std::string u, std::string s, int n, Action a) {
  auto c = std::make_unique<Command>(std::move(u), std::move(s));
  c->args = n;
  c->action = std::move(a);
  return add(std::move(c));
}

const std::vector<std::unique_ptr<Command>>& Command::children() const {
  if (fill) {
    // Every command is created mutable (make_unique), and every reader of
    // the children comes through here, so filling them late is invisible.
    Command& self = const_cast<Command&>(*this);
    // fill is emptied before it is called. A call to children() from inside the callback then
    // finds nothing pending, which prevents endless recursion and keeps the group from being
    // filled twice.
    std::exchange(self.fill, nullptr)(self);
  }
  return children_;
}

// Matches the exact name, letter case included, and finds hidden commands too. Looking here fills
// this command's own children but not theirs.
Command* Command::child(std::string_view n) const {
  for (const auto& c : children()) {
    if (c->name() == n) return c.get();
  }
  return nullptr;
}

void Command::setVersion(std::string v) {
  version_ = std::move(v);
  addBool("version", &versionFlag_, false, "version for " + name()).shorthand = 'v';
}

// Options are held by pointer so that the returned reference stays valid while more are added.
// Callers use it to set the target, the shorthand or the required mark. Names are not checked for
// duplicates; findOption returns the first.
Option& Command::addOption(std::string name, OptionKind kind, std::string help,
                           std::string defaultText) {
  auto o = std::make_unique<Option>();
  o->name = std::move(name);
  o->kind = kind;
  o->help = std::move(help);
  o->defaultText = std::move(defaultText);
  options_.push_back(std::move(o));
  return *options_.back();
}

// Each adder stores the default in the command's own variable and shows it
// in help unless it is the type's zero value.
Option& Command::addText(std::string n, std::string* target, std::string def, std::string help) {
  *target = def;
  // Quotes mark the default as text in help. The option keeps a plain pointer to the target, so
  // that variable must live as long as the command line may be parsed.
  Option& o = addOption(std::move(n), OptionKind::kText, std::move(help),
                        def.empty() ? "" : "\"" + def + "\"");
  o.text = target;
  return o;
}

Option& Command::addTextList(std::string n, std::vector<std::string>* target, std::string help) {
  // A list has no default, so whatever the variable held before is dropped and the typed values
  // start from empty.
  target->clear();
  Option& o = addOption(std::move(n), OptionKind::kTextList, std::move(help), "");
  o.list = target;
  return o;
}

Option& Command::addBool(std::string n, bool* target, bool def, std::string help) {
  *target = def;
  Option& o = addOption(std::move(n), OptionKind::kBool, std::move(help), def ? "true" : "");
  o.flag = target;
  return o;
}

Option& Command::addInt(std::string n, std::int64_t* target, std::int64_t def, std::string help) {
  *target = def;
  Option& o = addOption(std::move(n), OptionKind::kInt, std::move(help),
                        def == 0 ? "" : std::to_string(def));
  o.integer = target;
  return o;
}

Option& Command::addDuration(std::string n, std::chrono::nanoseconds* target,
                             std::chrono::nanoseconds def, std::string help) {
  *target = def;
  Option& o = addOption(std::move(n), OptionKind::kDuration, std::move(help),
                        def.count() == 0 ? "" : formatDuration(def));
  o.duration = target;
  return o;
}

// Only the name is stored and it is looked up again on each search. It must name an option of this
// command by the time inheritedOptions runs, which passes the result on unchecked.
void Command::makeGlobal(const std::string& n) { globalNames_.push_back(n); }

// Own options win over inherited ones of the same name, and a nearer ancestor wins over a farther
// one. An ancestor's option is visible here only if its name was made global.
Option* Command::findOption(std::string_view n) const {
  for (const auto& o : options_) {
    if (o->name == n) return o.get();
  }
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& g : c->globalNames_) {
      if (g == n) return c->findOption(n);
    }
  }
  return nullptr;
}

Option* Command::findShorthand(char ch) {
  for (const auto& o : options_) {
    if (o->shorthand == ch) return o.get();
  }
  return nullptr;  // the global options have no one-letter forms
}

std::vector<std::string> Command::optionNames() const {
  std::vector<std::string> names;
  for (const auto& o : options_) names.push_back(o->name);
  for (const Option* o : inheritedOptions()) names.push_back(o->name);
  std::sort(names.begin(), names.end());
  return names;
}

// A name this command does not accept counts as not given. For an inherited option the mark lives
// in the ancestor's option, so all commands below it see the same answer.
bool Command::given(std::string_view n) const {
  const Option* o = findOption(n);
  return o != nullptr && o->given;
}

std::vector<const Option*> Command::inheritedOptions() const {
  std::vector<const Option*> out;
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& g : c->globalNames_) out.push_back(c->findOption(g));
  }
  return out;
}

namespace {

// Takes the list by value because it sorts it. Both prefixes, with and without a letter, are 8
// characters wide, so the long names line up, and the help column starts 3 spaces after the
// longest left part.
void printOptions(std::ostream& out, std::vector<const Option*> opts) {
  std::sort(opts.begin(), opts.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::vector<std::string> left;
  std::size_t width = 0;
  for (const Option* o : opts) {
    std::string l = o->shorthand ? std::string("  -") + o->shorthand + ", --" : "      --";
    l += o->name;
    if (o->kind != OptionKind::kBool) l += std::string(" ") + kindName(o->kind);
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  for (std::size_t i = 0; i < opts.size(); ++i) {
    out << left[i] << std::string(width - left[i].size() + 3, ' ') << opts[i]->help;
    if (!opts[i]->defaultText.empty()) out << " (default " << opts[i]->defaultText << ")";
    out << "\n";
  }
}

}  // namespace

void Command::printHelp(std::ostream& out) const {
  out << (longHelp.empty() ? shortHelp : longHelp) << "\n\nUsage:\n";
  const std::string parentPath = parent_ ? parent_->path() + " " : "";
  // A group has no action and so gets no line of its own here, just the "[command]" line below.
  // The full usage text is printed instead of path() to keep the argument placeholders.
  if (action) out << "  " << parentPath << use << (options_.empty() ? "" : " [flags]") << "\n";
  std::vector<const Command*> visible;
  for (const auto& c : children()) {
    if (!c->hidden) visible.push_back(c.get());
  }
  if (!visible.empty()) {
    out << "  " << path() << " [command]\n\nAvailable Commands:\n";
    std::size_t width = 0;
    for (const Command* c : visible) width = std::max(width, c->name().size());
    for (const Command* c : visible) {
      out << "  " << c->name() << std::string(width - c->name().size() + 3, ' ') << c->shortHelp
          << "\n";
    }
  }
  std::vector<const Option*> own;
  for (const auto& o : options_) own.push_back(o.get());
  out << "\nFlags:\n";
  printOptions(out, own);
  const auto inherited = inheritedOptions();
  if (!inherited.empty()) {
    out << "\nGlobal Flags:\n";
    printOptions(out, inherited);
  }
  if (!visible.empty()) {
    out << "\nUse \"" << path() << " [command] --help\" for more information about a command.\n";
  }
}

Error execute(Command& root, const std::vector<std::string>& args, std::ostream& out) {
  // 1. Find the command: walk the plain words down the tree.
  Command* cmd = &root;
  std::vector<bool> used(args.size(), false);
  for (;;) {
    // The words are worked out again at each level, because whether an option takes the next word
    // depends on which command is asked.
    const auto words = plainWords(*cmd, args, used);
    if (words.empty()) break;
    Command* next = cmd->child(args[words.front()]);
    if (next == nullptr) {
      // Below the root an unmatched word is no error yet: it may be an argument of the command
      // found so far.
      if (cmd == &root) {
        const std::string& word = args[words.front()];
        std::string text = "unknown command " + quote(word) + " for " + quote(root.name());
        const auto near = suggestions(root, word);
        if (!near.empty()) {
          text += "\n\nDid you mean this?";
          for (const auto& n : near) text += "\n\t" + n;
        }
        return Error(text);
      }
      break;  // a group shows its help below
    }
    // Taken names leave the argument list, while options written before or between them stay and
    // are parsed for the final command.
    used[words.front()] = true;
    cmd = next;
  }
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!used[i]) rest.push_back(args[i]);
  }

  // 2. Options.
  auto parsed = cmd->rawArgs ? Expected<Parsed>(Parsed{rest}) : parseOptions(*cmd, rest);
  // For a rawArgs command nothing was parsed, so even --help reaches its action as an ordinary
  // word.
  if (!parsed) return parsed.error();

  // 3.-5. Help, the root's version, group help.
  if (cmd->helpFlag_) {
    cmd->printHelp(out);
    return {};
  }
  if (cmd == &root && root.versionFlag_) {
    out << root.name() << " version " << root.version_ << "\n";
    return {};
  }
  if (!cmd->action) {
    cmd->printHelp(out);
    return {};
  }

  // 6. Exact argument count.
  const auto& positional = parsed->positional;
  // A negative count means any number, and testing that first keeps it from turning into a huge
  // unsigned value in the cast.
  if (cmd->args >= 0 && positional.size() != static_cast<std::size_t>(cmd->args)) {
    return Error("accepts " + std::to_string(cmd->args) + " arg(s), received " +
                 std::to_string(positional.size()));
  }

  // 7. Pre-run step.
  if (root.preRun && !cmd->skipPreRun) {
    if (Error e = root.preRun(*cmd)) return e;
  }

  // 8. Required options, named in byte order.
  std::vector<std::string> missing;
  // Looks at the command's own options only; a required mark on an inherited one has no effect
  // here. The pre-run step has already run when this fails.
  for (const auto& o : cmd->options_) {
    if (o->required && !o->given) missing.push_back(o->name);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    std::string names;
    // The separator closes one quote and opens the next, so a and b become "a", "b" inside the
    // outer quotes of the message.
    for (const auto& m : missing) names += (names.empty() ? "" : "\", \"") + m;
    return Error("required flag(s) \"" + names + "\" not set");
  }

  // 9. The action.
  return cmd->action(*cmd, positional);
}

Expected<bool> parseBool(std::string_view t) {
  if (const auto b = parseTruth(t, TruthWords::kCommandLine)) return *b;
  return Error("not a truth value; use true or false");
}

namespace {

/// Underscores may only stand between digits (a base prefix counts as one).
bool underscoresOK(std::string_view s, bool hex) {
  // Remembers the kind of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for others. "0x_ff" passes because the prefix counts as a digit;
  // "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = asciiLower(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = asciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

// Reads sign, base prefix and digits in turn, gathering the magnitude unsigned and applying the
// sign last. A malformed text and one that is too large get different errors.
Expected<std::int64_t> parseInteger(std::string_view text) {
  const Error syntax("not an integer");
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  int base = 10;
  std::string_view digits = s;
  // A lone "0" stays decimal. A bare leading zero means octal, so "010" is 8 and "08" is refused,
  // since 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    switch (asciiLower(s[1])) {
      case 'x': base = 16; digits = s.substr(2); break;
      case 'o': base = 8; digits = s.substr(2); break;
      case 'b': base = 2; digits = s.substr(2); break;
      default: base = 8; digits = s.substr(1); break;
    }
  }
  // Gets s with its prefix still on, not digits, so that an underscore right after the prefix is
  // accepted.
  if (!underscoresOK(s, base == 16)) return syntax;
  std::uint64_t value = 0;
  bool any = false;
  bool overflow = false;
  for (char ch : digits) {
    if (ch == '_') continue;
    const char c = asciiLower(ch);
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else {
      return syntax;
    }
    if (d >= base) return syntax;
    any = true;
    // Tests before multiplying, since unsigned arithmetic would wrap silently: value * base + d
    // fits exactly when value is at most (max - d) / base.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                    static_cast<std::uint64_t>(base)) {
      // The loop goes on after an overflow, so a bad character further along is still reported as
      // a syntax error and not as a range error.
      overflow = true;
    } else {
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  // Catches a prefix with nothing behind it, such as "0x".
  if (!any) return syntax;
  // The negative side reaches one further: 9223372036854775808 is allowed only with a minus sign.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (overflow || value > limit) return Error("value out of range");
  // Negates in unsigned arithmetic, because the magnitude 2^63 has no positive signed form to
  // negate. For that value ~value + 1 is 2^63 again, which converts to the smallest 64-bit
  // integer.
  if (negative) return static_cast<std::int64_t>(~value + 1);
  return static_cast<std::int64_t>(value);
}

}  // namespace yav::cli
