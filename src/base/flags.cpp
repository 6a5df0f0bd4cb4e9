/*
 * Binds named flags to the caller's variables, fills those from the command line and prints the
 * usage text. Adding a flag writes its default at once, and parse then overwrites the variable as
 * it meets the flag. The type of the stored pointer decides how a value is converted and whether
 * one is required. The variables must outlive parsing, and a parse that fails midway leaves the
 * earlier flags set.
 */
#include "base/flags.h"

#include "base/gotext.h"
#include "base/strings.h"

namespace velorand {


void FlagSet::addString(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  // The default is copied to the target before it is moved here. Adding a name again replaces the
  // earlier flag.
  flags_[name] = Flag{name, std::move(help), target, std::move(def)};
}

void FlagSet::addBool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_[name] = Flag{name, std::move(help), target, def ? "true" : "false"};
}

void FlagSet::addInt(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  flags_[name] = Flag{name, std::move(help), target, std::to_string(def)};
}

Result<> FlagSet::set(Flag& f, std::string_view value) {
  // The target is assigned only after the text converts, so a bad value leaves the previous one
  // standing.
  return std::visit(
      [&](auto* t) -> Result<> {
        using T = std::remove_pointer_t<decltype(t)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *t = std::string(value);
        } else if constexpr (std::is_same_v<T, bool>) {
          auto b = parseGoBool(value);
          if (!b) return fail("invalid boolean value " + quote(value) + " for -" + f.name + ": parse error");
          *t = *b;
        } else {
          auto i = parseGoInt(value);
          if (!i) return fail("invalid value " + quote(value) + " for flag -" + f.name + ": parse error");
          *t = *i;
        }
        return {};
      },
      f.target);
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or an empty argument counts as a non-flag and stays in the rest.
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        // Steps over the "--" itself, so the rest begins with the argument after it.
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(static_cast<size_t>(dashes));
    // Rejects forms such as "---x" and "-=x", where no name follows the one or two dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = Outcome::Error;
      r.error = "bad flag syntax: " + std::string(a);
      return r;
    }
    bool hasValue = false;
    std::string_view value;
    // Splits at the first '=' only: "-a=b=c" gives a the value "b=c". "-a=" carries an empty
    // value, which differs from having none.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached only when the name is not registered, so a program can define its own -h or -help.
      if (name == "help" || name == "h") {
        r.outcome = Outcome::Help;
        return r;
      }
      r.outcome = Outcome::Error;
      r.error = "flag provided but not defined: -" + std::string(name);
      return r;
    }
    Flag& f = it->second;
    if (std::holds_alternative<bool*>(f.target)) {
      // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
      // the flags.
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) {
        r.outcome = Outcome::Error;
        r.error = "flag needs an argument: -" + std::string(name);
        return r;
      }
      // The next argument is taken whatever it looks like, even with a leading dash, and the
      // increment keeps the loop from parsing it again.
      value = args[++i];
    }
    if (auto res = set(f, value); !res) {
      r.outcome = Outcome::Error;
      r.error = res.error().text;
      return r;
    }
    // A repeated flag is listed each time, while its variable keeps the last value.
    r.given.push_back(f.name);
  }
  // i is now the first argument not consumed. The early returns above leave the rest empty.
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    bool isBool = std::holds_alternative<bool*>(f.target);
    if (std::holds_alternative<std::string*>(f.target)) out += " string";
    if (std::holds_alternative<int64_t*>(f.target)) out += " int";
    out += "\n    \t" + f.help;
    // A default equal to its type's zero value (false, 0 or an empty string) is left out of the
    // text.
    bool zero = (isBool && f.defText == "false") || (std::holds_alternative<int64_t*>(f.target) && f.defText == "0") ||
                (std::holds_alternative<std::string*>(f.target) && f.defText.empty());
    if (!zero) {
      if (std::holds_alternative<std::string*>(f.target))
        out += " (default " + quote(f.defText) + ")";
      else
        out += " (default " + f.defText + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace velorand
