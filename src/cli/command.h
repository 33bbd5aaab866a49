#pragma once
/// The command tree and its option parser. The parser never prints an error:
/// every failure is returned to the entry point. Help, `--version` and group
/// help are written to the output stream they are given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace yav::cli {

enum class OptionKind { kText, kTextList, kBool, kInt, kDuration };

/// One option of a command. The parser writes the value into the target the
/// command owns and records whether the user gave the option.
struct Option {
  std::string name;     ///< long name without dashes
  char shorthand = 0;   ///< one-letter form, or 0
  OptionKind kind = OptionKind::kText;
  std::string help;
  bool required = false;
  bool given = false;   ///< set when the option appeared on the command line
  std::string* text = nullptr;
  std::vector<std::string>* list = nullptr;  ///< kTextList: one entry per use
  bool* flag = nullptr;
  std::int64_t* integer = nullptr;
  std::chrono::nanoseconds* duration = nullptr;

  /// The default as shown in help ("" when there is nothing to show).
  std::string defaultText;
};

class Command;
using Action = std::function<Error(Command& self, const std::vector<std::string>& args)>;

class Command {
 public:
  /// `use` is the usage line: the name, then placeholders of the arguments.
  Command(std::string use, std::string shortHelp);

  std::string use;
  std::string shortHelp;
  std::string longHelp;
  /// Exact number of positional arguments; -1 accepts any (groups have no
  /// action, so no count is checked for them).
  int args = -1;
  Action action;
  bool hidden = false;
  /// Only the hidden completion helper skips the pre-run step: completing a
  /// word must never read the configuration or update the program.
  bool skipPreRun = false;
  /// Takes every word after the command as a positional argument, options
  /// included (the completion helper receives a partial command line).
  bool rawArgs = false;
  /// Runs after argument checks and before required options are checked,
  /// for every command with an action (set on the root only).
  std::function<Error(Command& found)> preRun;
  /// Gives the root its version and the -v/--version option.
  void setVersion(std::string version);

  /// The first word of the usage line.
  std::string name() const;
  /// "yav mailboxes create"
  std::string path() const;
  Command* parent() const { return parent_; }
  /// The sub-commands, filled in first if `fill` is still pending.
  const std::vector<std::unique_ptr<Command>>& children() const;
  /// Adds a group's sub-commands the first time anything asks for them, so
  /// that a command line builds only the groups it goes through: most of
  /// the tree is never built for a start that needs none of it.
  std::function<void(Command& self)> fill;

  /// Attaches a sub-command and returns it.
  Command& add(std::unique_ptr<Command> child);
  Command& add(std::string use, std::string shortHelp, int args, Action action);
  Command* child(std::string_view name) const;

  /// Options of this command only. `global` options are inherited by every
  /// sub-command.
  Option& addText(std::string name, std::string* target, std::string def, std::string help);
  /// A text option that may be given several times; each use adds a value.
  Option& addTextList(std::string name, std::vector<std::string>* target, std::string help);
  Option& addBool(std::string name, bool* target, bool def, std::string help);
  Option& addInt(std::string name, std::int64_t* target, std::int64_t def, std::string help);
  Option& addDuration(std::string name, std::chrono::nanoseconds* target,
                      std::chrono::nanoseconds def, std::string help);
  void makeGlobal(const std::string& name);

  /// Whether the user gave the option (own or inherited) on the command line.
  bool given(std::string_view name) const;
  /// Finds an option this command accepts: its own, then inherited ones.
  Option* findOption(std::string_view name) const;
  Option* findShorthand(char c);
  /// Long names of every option this command accepts, in byte order.
  std::vector<std::string> optionNames() const;

  /// Writes the help of this command.
  void printHelp(std::ostream& out) const;

 private:
  friend Error execute(Command&, const std::vector<std::string>&, std::ostream&);
  Option& addOption(std::string name, OptionKind kind, std::string help, std::string defaultText);
  std::vector<const Option*> inheritedOptions() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<std::string> globalNames_;
  std::string version_;
  bool helpFlag_ = false;
  bool versionFlag_ = false;
};

/// Runs one command line on the tree below `root`: finds the command, parses
/// its options, answers --help, --version and group help on `out`, checks the
/// argument count, runs the root's pre-run step, checks required options and
/// runs the action.
Error execute(Command& root, const std::vector<std::string>& args, std::ostream& out);

/// Adds `help [command]`, `completion bash|zsh|fish` and the hidden helper
/// that the completion scripts call. Output goes to `out`.
void addHelpAndCompletion(Command& root, std::ostream& out);

/// Signed 64-bit integers in decimal or with the prefixes 0x, 0o, 0b or a
/// bare leading 0 (octal), single underscores allowed between digits.
Expected<std::int64_t> parseInteger(std::string_view text);
using yav::formatDuration;
using yav::parseDuration;
/// Truth values: 1 t T TRUE true True and 0 f F FALSE false False.
Expected<bool> parseBool(std::string_view text);

}  // namespace yav::cli
