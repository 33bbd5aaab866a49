/*
 * Adds the help command, the printers of the shell scripts and the hidden helper that those
 * scripts call back. On a completion request the shell passes the words typed so far to
 * `__complete`; complete() walks the tree along all but the last word, then prints the options or
 * sub-commands that begin with the last one. The actions keep references to the root and the
 * output stream, so both must outlive any run of the tree.
 */
#include <ostream>

#include "cli/command.h"

namespace yav::cli {

namespace {

// Each script hands the words typed so far to the hidden helper, which
// answers with the candidates one per line; with none the shell falls back to
// file names (for --out and the like).
const char kBash[] = R"sh(# bash completion for @NAME@
_@NAME@() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)" -- "$cur"))
}
complete -o default -F _@NAME@ @NAME@
)sh";

// words[2,CURRENT] drops the program name and ends at the word under the cursor. Splitting empty
// output into lines can still leave one empty element, so the first element is tested as well as
// the count.
const char kZsh[] = R"sh(#compdef @NAME@
_@NAME@() {
  local -a candidates
  candidates=("${(@f)$(${words[1]} __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  if (( ${#candidates} )) && [[ -n ${candidates[1]} ]]; then
    compadd -- "${candidates[@]}"
  else
    _files
  fi
}
if [ "$funcstack[1]" = "_@NAME@" ]; then
  _@NAME@ "$@"
else
  compdef _@NAME@ @NAME@
fi
)sh";

const char kFish[] = R"sh(# fish completion for @NAME@
complete -c @NAME@ -f -a '(@NAME@ __complete (commandline -opc)[2..-1] (commandline -ct))'
)sh";

std::string fill(std::string script, const std::string& name) {
  // Each search starts again from the front, so a name that itself contained the placeholder would
  // keep the loop running forever. 6 is the length of the placeholder.
  for (std::size_t at; (at = script.find("@NAME@")) != std::string::npos;) {
    script.replace(at, 6, name);
  }
  return script;
}

/// Candidates for the last word of a partial command line.
void complete(Command& root, std::vector<std::string> words, std::ostream& out) {
  if (words.empty()) words.emplace_back();
  const std::string partial = words.back();
  words.pop_back();
  Command* cmd = &root;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone "-" is not an option and falls through to the command lookup.
    if (w.size() > 1 && w[0] == '-') {
      Option* o = w.rfind("--", 0) == 0 ? cmd->findOption(w.substr(2)) : nullptr;
      // A value in the next word must be skipped, or it could be taken for a sub-command: in
      // `--server mailboxes`, the second word is only a value. Switches and the joined
      // `--name=value` form use up no further word.
      if (o && o->kind != OptionKind::kBool && w.find('=') == std::string::npos) {
        if (i + 1 == words.size()) return;  // the partial word is this option's value
        ++i;
      }
      continue;
    }
    // A word that names no child is taken as a positional argument and leaves the command as it
    // is.
    if (Command* next = cmd->child(w)) cmd = next;
  }
  std::vector<std::string> candidates;
  if (partial.rfind("-", 0) == 0) {
    // Every option this command accepts, its own and the inherited ones.
    for (const std::string& n : cmd->optionNames()) candidates.push_back("--" + n);
  } else {
    for (const auto& c : cmd->children()) {
      if (!c->hidden) candidates.push_back(c->name());
    }
  }
  for (const auto& c : candidates) {
    if (c.rfind(partial, 0) == 0) out << c << "\n";
  }
}

}  // namespace

void addHelpAndCompletion(Command& root, std::ostream& out) {
  Command& help = root.add(
      "help [command]", "Help about any command", -1,
      [&root, &out](Command&, const std::vector<std::string>& args) -> Error {
        Command* cmd = &root;
        for (const auto& a : args) {
          cmd = cmd->child(a);
          if (cmd == nullptr) return Error("unknown help topic \"" + a + "\"; run '" + root.name() + " --help'");
        }
        cmd->printHelp(out);
        return {};
      });
  help.longHelp = "Help provides help for any command in the application.\nType " + root.name() +
                  " help [path to command] for full details.";

  Command& completion = root.add("completion", "Generate the autocompletion script for a shell",
                                 -1, nullptr);
  const std::string name = root.name();
  for (auto [shell, script] : {std::pair{"bash", kBash}, {"zsh", kZsh}, {"fish", kFish}}) {
    // The script is copied into the action, which runs long after this loop has ended.
    completion.add(shell, std::string("Generate the autocompletion script for ") + shell, 0,
                   [&out, name, script = std::string(script)](Command&, const std::vector<std::string>&) {
                     out << fill(script, name);
                     return Error();
                   });
  }

  Command& helper = root.add("__complete", "Complete a partial command line", -1,
                             [&root, &out](Command&, const std::vector<std::string>& args) {
                               complete(root, args, out);
                               return Error();
                             });
  helper.hidden = true;
  helper.skipPreRun = true;
  // Without this the parser would try to interpret the unfinished options meant for complete(),
  // and refuse a partial one such as `--dom`.
  helper.rawArgs = true;
}

}  // namespace yav::cli
