// The scenario parser: one line at a time, split into tokens, the first
// naming the line's kind. Every value is checked here, so a file that
// parses can only fail at run time on what the board does.
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "vboard/board.h"
#include "vboard/options.h"
#include "vboard/scenario.h"

namespace vboard::scenario {

namespace {

// The text has its quotes removed and its escapes resolved. Written a"b c", one token comes out
// with the text ab c, quoted set and bare 1.
struct Token {
  std::string text;
  bool quoted = false;  // some of it was between quotes: never a keyword
  size_t bare = 0;      // how many bytes at its start came before any quote
};

// A token as an error message shows it: escaped, and cut when long.
std::string shown(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < 40; ++i) {
    // Read as unsigned, the bytes of a UTF-8 character lie above 0x7f and pass through as written;
    // as signed chars they would fall under the 0x20 test below.
    const unsigned char c = s[i];
    if (c == '"' || c == '\\')
      out += std::string("\\") + char(c);
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out + (s.size() > 40 ? "\"..." : "\"");
}

// A carriage return counts as a blank, so a file with CRLF line ends parses like one without.
// Newlines do not get here: parse cuts the text at them.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// Splits a line into tokens; "" when it did, else why not.
std::string tokenize(const std::string& line, std::vector<Token>* out) {
  // One pass with two flags: in_token says that t holds a token not yet handed over, in_quotes
  // that blanks and # are plain text. Quotes may open and close several times within one token.
  Token t;
  bool in_token = false, in_quotes = false;
  size_t opened = 0;
  const auto finish = [&] {
    // Called at every blank outside quotes, so a run of blanks adds nothing. An empty pair of
    // quotes does add a token, as the opening quote sets in_token.
    if (!in_token) return;
    if (!t.quoted) t.bare = t.text.size();
    out->push_back(std::move(t));
    t = Token();
    in_token = false;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Patterns reach regcomp as C strings, which end at the first NUL, so such a byte is refused
    // before anything can be cut short by it.
    if (c == '\0') return "a NUL byte at column " + std::to_string(i + 1);
    if (in_quotes) {
      if (c == '"') {
        in_quotes = false;
      } else if (c != '\\') {
        t.text += c;
      } else {
        // The byte after the backslash is taken here, so an escaped quote does not close the
        // token. A backslash with nothing after it gives '\0' and ends in the error below.
        const char e = i + 1 < line.size() ? line[++i] : '\0';
        if (e == '\\' || e == '"')
          t.text += e;
        else if (e == 'n')
          t.text += '\n';
        else if (e == 't')
          t.text += '\t';
        else if (e != '\0')
          // Any other stays as written, so that a pattern's \[ or \. reads
          // as it does in the regular expression.
          t.text.append({'\\', e});
        else
          return "a backslash ends the line at column " + std::to_string(i + 1) + ": expected \\\\, \\\", \\n, \\t or a pattern's escape";
      }
    } else if (c == '#') {
      // A # outside quotes starts a comment even in the middle of a token: a#b gives a. The finish
      // after the loop hands that token over.
      break;
    } else if (blank(c)) {
      finish();
    } else if (c == '"') {
      // Only the first quote of a token sets bare; what follows a closed quote is not counted in
      // it, even when unquoted.
      if (!t.quoted) t.bare = t.text.size();
      t.quoted = in_quotes = in_token = true;
      opened = i + 1;
    } else {
      t.text += c;
      in_token = true;
    }
  }
  if (in_quotes) return "the quote opened at column " + std::to_string(opened) + " does not close on its line";
  finish();
  return "";
}

// A whole decimal number from lo to hi; no sign unless lo is negative.
bool integer(const std::string& s, int64_t lo, int64_t hi, int64_t* v) {
  const bool negative = !s.empty() && s[0] == '-' && lo < 0;
  const int64_t bound = negative ? -lo : hi;
  size_t i = negative ? 1 : 0;
  if (i == s.size()) return false;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const int d = s[i] - '0';
    // Tests before multiplying, so n cannot overflow however long the text is. With a bound of 255
    // and n at 25, a 5 passes, since (255 - 5) / 10 is 25, and a 6 does not, since 249 / 10 is 24.
    if (n > (bound - d) / 10) return false;
    n = n * 10 + d;
  }
  *v = negative ? -n : n;
  // Still needed: the loop only limits the size from above, and a single digit slips past a
  // smaller bound, as (1 - 9) / 10 is 0. A 0 where the range starts at 1 is refused here as well.
  // By now *v has been written either way.
  return *v >= lo && *v <= hi;
}

// "150ms", "1.5s": a duration in ns, exact to the nanosecond; "" when it
// is one, else why not.
std::string duration(const std::string& s, int64_t* ns) {
  static const struct {
    const char* unit;
    int64_t scale;
  } units[] = {{"ns", 1}, {"us", 1000}, {"ms", kMs}, {"s", kSecond}};
  const std::string what = "expected a duration such as 10ns, 500us, 150ms, 2s or 1.5s, got " + shown(s);
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  size_t end = digits, fraction = digits;
  if (end < s.size() && s[end] == '.') {
    fraction = ++end;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == fraction) return what;
  }
  if (digits == 0) return what;
  int64_t scale = 0;
  // The unit has to be all that is left of the text, so ms is not taken for s and trailing letters
  // match nothing.
  for (const auto& u : units)
    if (s.compare(end, std::string::npos, u.unit) == 0) scale = u.scale;
  if (scale == 0) return what;
  const std::string too_long = shown(s) + " is longer than 24 h";
  int64_t whole = 0;
  // Capping the whole part at kMaxDuration / scale keeps whole * scale within the limit, and so
  // within 64 bits.
  if (!integer(s.substr(0, digits), 0, kMaxDuration / scale, &whole)) return too_long;
  // The fraction's digits, trailing zeros dropped, in units of scale / 10^n.
  size_t last = fraction == digits ? fraction : end;
  while (last > fraction && s[last - 1] == '0') --last;
  int64_t part = 0, step = scale;
  for (size_t i = fraction; i < last; ++i) {
    // step is the worth of the current digit. For 1.25us it goes 1000, 100, 10, and part becomes
    // 200 + 50, giving 1250 ns. For 1.2345us it reaches 1 after three digits, and the fourth has
    // no whole nanoseconds left to stand for.
    if (step % 10 != 0) return shown(s) + " is finer than a nanosecond";
    step /= 10;
    part += (s[i] - '0') * step;
  }
  *ns = whole * scale + part;
  return *ns > kMaxDuration ? too_long : "";
}

// A name becomes part of a file name in the runner, as NAME.out or NAME.png in the output folder,
// so letting in a slash would let it point elsewhere.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool valid_name(const std::string& s) {
  if (s.empty() || s.size() > kMaxNameBytes) return false;
  for (char c : s)
    if (!name_char(c)) return false;
  return true;
}

// "VAR=" at the start of what was written outside quotes.
bool assignment(const Token& t) {
  // Only an = written outside quotes counts: A="b c" is an assignment, as its = lies at 1 and bare
  // is 2, while "A=b" in quotes has bare 0 and is a plain word.
  const size_t eq = t.text.find('=');
  if (eq == 0 || eq == std::string::npos || eq >= t.bare) return false;
  for (size_t i = 0; i < eq; ++i) {
    const char c = t.text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Why path is not a file on the sandbox disk; "" when it is.
std::string sandbox_refusal(const std::string& path) {
  // The runner puts what follows /mnt/hd behind its disk folder, so a .. component would climb out
  // of that folder. The slash at the end of root also refuses /mnt/hdx.
  static const std::string root = "/mnt/hd/";
  if (path.compare(0, root.size(), root) != 0) return "is not under /mnt/hd/";
  size_t start = root.size();
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Covers a doubled slash, a slash at the end, and root with nothing after it.
    if (part.empty()) return "has an empty component";
    if (part == "." || part == "..") return "has a " + part + " component";
    if (slash == std::string::npos) return "";
    start = slash + 1;
  }
}

constexpr int64_t kMaxStates = 1000;

// A count "{m}", "{m,}" or "{m,n}" from p[at] on: the most copies it makes
// of its atom ("{m,}" is m copies and a star), capped past kMaxStates, and
// where its closing brace is.
bool count(const std::string& p, size_t at, size_t* close, int64_t* most) {
  int64_t m = 0, n = -1;
  size_t j = at;
  // Clamped after each digit, m stays at 1001 or less, so a long run of digits cannot overflow.
  for (; j < p.size() && p[j] >= '0' && p[j] <= '9'; ++j) m = std::min<int64_t>(m * 10 + (p[j] - '0'), kMaxStates + 1);
  // A brace with no digit after it, as in {,5}, is not a count here; the caller then weighs it as
  // an ordinary character.
  if (j == at) return false;
  if (j < p.size() && p[j] == ',')
    for (++j; j < p.size() && p[j] >= '0' && p[j] <= '9'; ++j)
      n = std::min<int64_t>(std::max<int64_t>(n, 0) * 10 + (p[j] - '0'), kMaxStates + 1);
  // Nothing is written before this test: the caller passes its own loop index as close, and it
  // must not move when the brace turns out to be no count. If n is still -1, no upper number was
  // given.
  if (j == p.size() || p[j] != '}') return false;
  *close = j;
  *most = n < 0 ? m : n;
  return true;
}

// How many states an extended regex's repetitions could make it compile
// into, so that nested counts ("((a{99}){99}){99}") are refused before
// regcomp spends memory on them. Bracket expressions and escapes count as
// one atom; what cannot be read is left to regcomp to refuse.
std::string expansion_refusal(const std::string& p) {
  const std::string refusal = "repeats too much to compile (more than " + std::to_string(kMaxStates) + " states)";
  // The bottom entry is the pattern itself and is not popped, so back() is valid throughout, even
  // with a stray closing parenthesis.
  std::vector<int64_t> groups{0};  // the weight of each open group so far
  int64_t atom = 0;                // the weight of the atom a count would repeat
  int64_t most = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] >= '1' && p[i + 1] <= '9') return "has a back-reference";
      ++i;
      atom = 1;
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      // Directly after the opening, or after ^, a ] is a member of the set and does not close it.
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        // A class such as [:alpha:] has a ] of its own, which must not end the outer bracket.
        // Without this jump the rest of the set would be read as pattern.
        if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
          const size_t close = p.find(std::string(1, p[j + 1]) + "]", j + 2);
          if (close == std::string::npos) return "";
          j = close + 2;
        } else {
          ++j;
        }
      }
      i = j;
      atom = 1;
    } else if (c == '(') {
      groups.push_back(0);
      atom = 0;
      continue;
    } else if (c == ')' && groups.size() > 1) {
      // The closed group becomes one atom of the enclosing group, and the shared addition at the
      // bottom puts its weight there. The extra 1 gives even an empty group a weight, so that a
      // count on it is seen.
      atom = groups.back() + 1;
      groups.pop_back();
    } else if (c == '{' && atom > 0 && count(p, i + 1, &i, &most)) {
      // The atom is already counted once.
      groups.back() += atom * std::max<int64_t>(most - 1, 0);
      // For (a{99}){99} the inner count brings the group to 99, closing makes it an atom of 100,
      // and the outer count adds 100 * 98 to make 9900, which is refused. Since each total is
      // tested at once, atom stays within kMaxStates and the products stay small.
      if (groups.back() > kMaxStates) return refusal;
      // A count or a star after it repeats the repeated atom.
      atom *= std::max<int64_t>(most, 1);
      continue;
    } else if (c == '*' || c == '+' || c == '?') {
      continue;
    } else if (c == '|') {
      atom = 0;
      continue;
    } else {
      atom = 1;
    }
    groups.back() += atom;
    if (groups.back() > kMaxStates) return refusal;
  }
  return "";
}

// The lines after the first word, and how far they have been read.
struct Words {
  std::vector<Token> tokens;
  size_t at = 1;
  bool done() const { return at >= tokens.size(); }
  const Token* peek() const { return done() ? nullptr : &tokens[at]; }
  // The next token when it is the keyword, taken.
  bool keyword(const char* word) {
    // A quoted word never matches, so "from" in quotes can be given as text. at moves only on a
    // match, which lets callers try one keyword after another.
    if (done() || tokens[at].quoted || tokens[at].text != word) return false;
    ++at;
    return true;
  }
};

// line() splits a line, looks its first token up in kinds() and calls that kind's method, which
// reads the rest through Words and stores the result in the Scenario. A reader returns false after
// setting error_, so readers chain with && and stop at the first problem. The Scenario is held by
// reference and must outlive the Parser.
class Parser {
 public:
  Parser(const std::string& path, Scenario* s) : s_(*s) { s_.path = path; }

  bool line(int number, const std::string& text) {
    number_ = number;
    // Cleared first, so that an error from tokenize does not carry the kind of the line before.
    kind_.clear();
    Words w;
    const std::string why = tokenize(text, &w.tokens);
    if (!why.empty()) return fail(why);
    if (w.tokens.empty()) return true;
    const Token& first = w.tokens[0];
    for (const Kind& k : kinds())
      if (!first.quoted && first.text == k.word) {
        kind_ = k.word;
        if (k.setup && !s_.steps.empty())
          return fail("a set-up line goes before the first step (line " + std::to_string(first_step_) + ")");
        if (!k.setup && s_.steps.size() == kMaxSteps) return fail("more than " + std::to_string(kMaxSteps) + " steps");
        if (!k.setup && s_.steps.empty()) first_step_ = number;
        return (this->*k.parse)(w);
      }
    std::string steps, setup;
    for (const Kind& k : kinds()) (k.setup ? setup : steps) += std::string(", ") + k.word;
    return fail("expected a step (" + steps.substr(2) + ") or, before them, " + setup.substr(2) + "; got " +
                shown(first.text));
  }

  // "PATH:LINE: kind: message".
  std::string error() const { return error_; }
  // About the file as a whole, at a line of it.
  bool fail_at(int number, const std::string& message) {
    number_ = number;
    kind_.clear();
    return fail(message);
  }
  bool fail(const std::string& message) {
    error_ = s_.path + ':' + std::to_string(number_) + ": " + (kind_.empty() ? "" : kind_ + ": ") + message;
    return false;
  }

 private:
  struct Kind {
    const char* word;
    bool setup;
    bool (Parser::*parse)(Words&);
  };
  static const std::vector<Kind>& kinds() {
    static const std::vector<Kind> table = {
        {"board", true, &Parser::board},
        {"file", true, &Parser::file},
        {"start", false, &Parser::start},
        {"run", false, &Parser::run},
        {"kill", false, &Parser::kill},
        {"press", false, &Parser::press},
        {"release", false, &Parser::release},
        {"hold", false, &Parser::hold},
        {"touch", false, &Parser::touch},
        {"drag", false, &Parser::drag},
        {"lift", false, &Parser::lift},
        {"tap", false, &Parser::tap},
        {"ac", false, &Parser::ac},
        {"poweroff", false, &Parser::poweroff},
        {"battery", false, &Parser::battery},
        {"jack", false, &Parser::jack},
        {"fault", false, &Parser::fault},
        {"wait", false, &Parser::wait},
        {"expect", false, &Parser::expect},
        {"screenshot", false, &Parser::screenshot},
    };
    return table;
  }

  // The next token, or a failure naming what was expected there.
  bool next(Words& w, const std::string& what, std::string* out) {
    if (w.done()) return fail("expected " + what + " at the end of the line");
    *out = w.tokens[w.at++].text;
    return true;
  }
  bool expected(Words& w, const std::string& what) {
    // Only valid right after a token was taken: it steps back to show that token, and with nothing
    // taken it would show the wrong one.
    --w.at;
    return fail("expected " + what + ", got " + shown(w.tokens[w.at].text));
  }
  bool end(Words& w, const char* optional = nullptr) {
    if (w.done()) return true;
    return fail(std::string("expected ") + (optional ? optional : "") + (optional ? " or " : "") +
                "the end of the line, got " + shown(w.tokens[w.at].text));
  }

  bool number(Words& w, const char* what, int64_t lo, int64_t hi, int64_t* v) {
    const std::string range = std::string(what) + " from " + std::to_string(lo) + " to " + std::to_string(hi);
    std::string text;
    if (!next(w, range, &text)) return false;
    return integer(text, lo, hi, v) || expected(w, range);
  }
  bool span(Words& w, int64_t* ns) {
    std::string text;
    if (!next(w, "a duration such as 150ms", &text)) return false;
    const std::string why = duration(text, ns);
    return why.empty() || fail(why);
  }
  // The line's end, after an optional "word DURATION" (else *ns stays).
  bool tail(Words& w, const char* word, int64_t* ns, const char* hint) {
    if (w.keyword(word)) return span(w, ns) && end(w);
    return end(w, hint);
  }
  bool choice(Words& w, const char* yes, const char* no, bool* v) {
    const std::string what = std::string(yes) + " or " + no;
    std::string text;
    if (!next(w, what, &text)) return false;
    if (w.tokens[w.at - 1].quoted || (text != yes && text != no)) return expected(w, what);
    *v = text == yes;
    return true;
  }
  bool name(Words& w, const char* what, std::string* out) {
    const std::string rule = std::string(what) + " ([a-z0-9_-], 1 to 32 of them)";
    return next(w, rule, out) && (valid_name(*out) || expected(w, rule));
  }
  // A program named on an earlier line.
  bool started(Words& w, std::string* out) {
    if (!name(w, "a program's name", out)) return false;
    // The runner looks the name up with at(), which throws when it is unknown, so this check must
    // hold for each step that refers to a program.
    if (programs_.count(*out)) return true;
    return fail("no program " + shown(*out) + " was started before this line");
  }
  bool key(Words& w, std::string* out) {
    std::string all;
    for (const board::Key& k : board::kKeys) all += (all.empty() ? "" : ", ") + std::string(k.name);
    const std::string what = "a key (" + all + ")";
    if (!next(w, what, out)) return false;
    for (const board::Key& k : board::kKeys)
      if (*out == k.name) return true;
    return expected(w, what);
  }
  bool point(Words& w, Point* p) {
    p->raw = w.keyword("raw");
    const int64_t x_hi = p->raw ? kRawMax : kScreenWidth - 1, y_hi = p->raw ? kRawMax : kScreenHeight - 1;
    int64_t x = 0, y = 0;
    if (!number(w, "X", 0, x_hi, &x) || !number(w, "Y", 0, y_hi, &y)) return false;
    p->x = int(x);
    p->y = int(y);
    return true;
  }
  bool quoted(Words& w, const char* what, std::string* out) {
    if (!next(w, what, out)) return false;
    return w.tokens[w.at - 1].quoted || expected(w, what);
  }
  bool pattern(Words& w, std::string* out) {
    if (!quoted(w, "a quoted pattern", out)) return false;
    if (out->empty()) return fail("expected a pattern, got an empty one");
    if (out->size() > kMaxPatternBytes) return fail("the pattern is longer than 256 bytes");
    const std::string why = expansion_refusal(*out);
    if (!why.empty()) return fail("the pattern " + why);
    regex_t re;
    // The runner compiles the pattern again with these same flags, so keep the two in step.
    // REG_NEWLINE makes ^ and $ match at every line of a program's output and keeps . from
    // crossing a line end.
    const int err = regcomp(&re, out->c_str(), REG_EXTENDED | REG_NOSUB | REG_NEWLINE);
    if (err == 0) {
      regfree(&re);
      return true;
    }
    char message[128];
    regerror(err, &re, message, sizeof message);
    return fail("the pattern is not an extended regular expression: " + std::string(message));
  }
  bool within(Words& w, int64_t* ns) {
    *ns = kDefaultWithin;
    return tail(w, "within", ns, "within DURATION");
  }
  // A name written relative to the scenario, as the runner may use it from anywhere.
  std::string local(const std::string& p) const {
    if (p.empty() || p[0] == '/') return p;
    // In the folder /a both x.png and ./x.png become /a/x.png. The test for / avoids a doubled
    // slash at the root.
    return s_.dir + (s_.dir == "/" ? "" : "/") + (p.compare(0, 2, "./") == 0 ? p.substr(2) : p);
  }
  bool sandbox_path(Words& w, std::string* out) {
    if (!next(w, "a PATH under /mnt/hd/", out)) return false;
    const std::string why = sandbox_refusal(*out);
    return why.empty() || fail(shown(*out) + ' ' + why + "; expected a PATH under /mnt/hd/");
  }
  bool content(Words& w, Content* c) {
    const char* what = "from LOCAL or a quoted TEXT";
    if (w.keyword("from")) {
      if (!next(w, "a LOCAL file after from", &c->local)) return false;
      // An empty local is how the runner tells quoted text from a file, so an empty name after
      // from must not get through.
      if (c->local.empty()) return expected(w, "a LOCAL file after from");
      c->local = local(c->local);
      return true;
    }
    return quoted(w, what, &c->text);
  }
  // The line a name was first used on, or 0 after noting this one.
  static int first_use(std::map<std::string, int>* seen, const std::string& key, int line) {
    // emplace leaves an existing entry alone, so the line reported is that of the first use. Line
    // numbers start at 1, which keeps 0 free to mean new.
    const auto [it, fresh] = seen->emplace(key, line);
    return fresh ? 0 : it->second;
  }
  bool unique(std::map<std::string, int>* seen, const std::string& key, const std::string& what) {
    const int before = first_use(seen, key, number_);
    return before == 0 || fail(what + " already on line " + std::to_string(before));
  }

  template <typename S>
  bool add(S step) {
    // The line is stamped here for every step, which is why Battery and Jack can be built with a 0
    // in its place.
    step.line = number_;
    s_.steps.emplace_back(std::move(step));
    return true;
  }

  bool board(Words& w) {
    std::string option, value;
    if (!next(w, "an OPTION", &option) || !next(w, "a VALUE", &value) || !end(w)) return false;
    if (option == "time") {
      if (value != "virtual" && value != "real") return expected(w, "virtual or real");
      if (!unique(&board_, option, "board time")) return false;
      s_.real_time = value == "real";
      return true;
    }
    std::string known = "time";
    for (const OptionRow& row : option_table())
      if (row.flag && row.daemon && std::strcmp(row.flag, "--sandbox") != 0)
        known += std::string(", ") + (row.flag + 2);
    const OptionRow* row = find_option("--" + option);
    if (option == "sandbox") return fail("the runner gives each scenario a disk of its own: seed it with file lines");
    if (!row || !row->daemon) return fail("expected an option (" + known + "), got " + shown(option));
    // The value is tried on options that are thrown away; the runner sets it again on the real
    // ones. What is kept is the text.
    Options scratch;
    std::string why;
    if (!set_option(*row, ("board " + option).c_str(), value, &scratch, &why)) {
      kind_.clear();
      return fail(why);
    }
    if (!unique(&board_, option, "board " + option)) return false;
    s_.board.emplace_back(row->flag, value);
    return true;
  }
  bool file(Words& w) {
    Seed seed{number_, {}, {}};
    if (!sandbox_path(w, &seed.path) || !content(w, &seed.content) || !end(w)) return false;
    // sandbox_path lets in no empty, . or .. component, so one path cannot be spelled in two ways
    // and comparing the text is enough.
    if (!unique(&seeds_, seed.path, shown(seed.path) + " is seeded")) return false;
    s_.files.push_back(std::move(seed));
    return true;
  }
  bool program(Words& w, Program* p) {
    if (!name(w, "a NAME for the program", &p->name)) return false;
    if (!unique(&programs_, p->name, "the program name " + shown(p->name) + " is used")) return false;
    while (!w.done() && assignment(*w.peek())) p->env.push_back(w.tokens[w.at++].text);
    if (!next(w, "a PROGRAM", &p->program)) return false;
    if (p->program.empty()) return expected(w, "a PROGRAM");
    // A name without a slash is left as it is for the runner to find on PATH; one with a slash is
    // relative to the scenario.
    if (p->program.find('/') != std::string::npos) p->program = local(p->program);
    // Everything up to the end of the line is an argument, keywords included, so start and run
    // have no end() of their own.
    for (; !w.done(); ++w.at) p->args.push_back(w.tokens[w.at].text);
    return true;
  }
  bool start(Words& w) {
    Start s{};
    return program(w, &s) && add(std::move(s));
  }
  bool run(Words& w) {
    Run r{};
    return program(w, &r) && add(std::move(r));
  }
  bool press(Words& w) {
    Press p{};
    return key(w, &p.key) && end(w) && add(std::move(p));
  }
  bool release(Words& w) {
    Release r{};
    return key(w, &r.key) && end(w) && add(std::move(r));
  }
  bool hold(Words& w) {
    Hold h{};
    return key(w, &h.key) && span(w, &h.duration) && end(w) && add(std::move(h));
  }
  bool touch(Words& w) {
    Touch t{};
    return point(w, &t.at) && end(w) && add(t);
  }
  bool drag(Words& w) {
    Drag d{};
    return point(w, &d.to) && tail(w, "over", &d.over, "over DURATION") && add(d);
  }
  bool lift(Words& w) { return end(w) && add(Lift{}); }
  bool tap(Words& w) {
    Tap t{};
    t.hold = kDefaultTap;
    return point(w, &t.at) && tail(w, "for", &t.hold, "for DURATION") && add(t);
  }
  bool ac(Words& w) {
    Ac a{};
    return choice(w, "in", "out", &a.in) && end(w) && add(a);
  }
  bool poweroff(Words& w) {
    PowerOff p{};
    return choice(w, "on", "off", &p.on) && end(w) && add(p);
  }
  bool battery(Words& w) {
    int64_t v = 0;
    return number(w, "a level", -32768, 32767, &v) && end(w) && add(Battery{0, long(v)});
  }
  bool jack(Words& w) {
    int64_t v = 0;
    return number(w, "a state", 0, 4294967295LL, &v) && end(w) && add(Jack{0, static_cast<long long>(v)});
  }
  bool fault(Words& w) {
    FaultStep f{};
    const char* what = "a fault LIST such as missing=/dev/fb0;short=/dev/ts:8";
    if (!next(w, what, &f.list)) return false;
    if (!parse_faults(f.list, &f.faults)) return expected(w, what);
    return end(w) && add(std::move(f));
  }
  bool wait(Words& w) {
    Wait t{};
    return span(w, &t.duration) && end(w) && add(t);
  }
  bool screenshot(Words& w) {
    Screenshot s{};
    return name(w, "a NAME for the picture", &s.name) && end(w) &&
           unique(&screenshots_, s.name, "a screenshot named " + shown(s.name) + " is taken") && add(std::move(s));
  }

  bool expect(Words& w) {
    static const std::vector<std::pair<const char*, bool (Parser::*)(Words&)>> what = {
        {"output", &Parser::output},       {"exit", &Parser::exited},   {"led", &Parser::led},
        {"hostpower", &Parser::hostpower}, {"record", &Parser::record}, {"screen", &Parser::screen},
        {"file", &Parser::expect_file},
    };
    for (const auto& [word, parse] : what)
      if (w.keyword(word)) {
        kind_ += std::string(" ") + word;
        return (this->*parse)(w);
      }
    std::string text;
    const char* kinds = "output, exit, led, hostpower, record, screen or file";
    return next(w, kinds, &text) && expected(w, kinds);
  }
  bool output(Words& w) {
    ExpectOutput e{};
    return started(w, &e.name) && pattern(w, &e.pattern) && within(w, &e.within) && add(std::move(e));
  }
  bool kill(Words& w) {
    Kill k{};
    int64_t v = 9;
    if (!started(w, &k.name)) return false;
    if (!w.done() && !number(w, "a signal number", 1, 64, &v)) return false;
    k.signal = int(v);
    return end(w) && add(std::move(k));
  }
  bool exited(Words& w) {
    ExpectExit e{};
    int64_t v = 0;
    if (!started(w, &e.name)) return false;
    e.signal = w.keyword("signal");
    if (!(e.signal ? number(w, "a signal number", 1, 127, &v) : number(w, "a STATUS (or signal N)", 0, 255, &v)))
      return false;
    e.value = int(v);
    return within(w, &e.within) && add(std::move(e));
  }
  bool led(Words& w) {
    ExpectLed e{};
    int64_t n = 0;
    if (!number(w, "an LED", 0, board::kHostPower - 1, &n)) return false;
    e.led = int(n);
    return choice(w, "on", "off", &e.on) && within(w, &e.within) && add(e);
  }
  bool hostpower(Words& w) {
    ExpectHostPower e{};
    return choice(w, "on", "off", &e.on) && within(w, &e.within) && add(e);
  }
  bool record(Words& w) {
    ExpectRecord e{};
    return pattern(w, &e.pattern) && within(w, &e.within) && add(std::move(e));
  }
  bool screen(Words& w) {
    ExpectScreen e{};
    e.w = kScreenWidth;
    e.h = kScreenHeight;
    const char* png = "a FILE.png";
    if (!next(w, png, &e.png)) return false;
    if (e.png.size() <= 4 || e.png.compare(e.png.size() - 4, 4, ".png") != 0) return expected(w, png);
    e.png = local(e.png);
    e.has_rect = w.keyword("rect");
    if (e.has_rect) {
      int64_t x = 0, y = 0, width = 0, height = 0;
      // The order matters: x and y are known by the time the limits of W and H are worked out from
      // them. At x = 10, W may be at most kScreenWidth - 10, so the rect stays on the screen.
      if (!number(w, "X", 0, kScreenWidth - 1, &x) || !number(w, "Y", 0, kScreenHeight - 1, &y) ||
          !number(w, "W", 1, kScreenWidth - x, &width) || !number(w, "H", 1, kScreenHeight - y, &height))
        return false;
      e.x = int(x), e.y = int(y), e.w = int(width), e.h = int(height);
    }
    int64_t tolerance = 0;
    const bool tolerant = w.keyword("tolerance");
    if (tolerant && !number(w, "a pixel count", 0, int64_t(e.w) * e.h, &tolerance)) return false;
    e.tolerance = long(tolerance);
    const char* rest = tolerant     ? "within DURATION"
                       : e.has_rect ? "tolerance N, within DURATION"
                                    : "rect X Y W H, tolerance N, within DURATION";
    e.within = kDefaultWithin;
    return tail(w, "within", &e.within, rest) && add(std::move(e));
  }
  bool expect_file(Words& w) {
    ExpectFile e{};
    return sandbox_path(w, &e.path) && content(w, &e.content) && within(w, &e.within) && add(std::move(e));
  }

  Scenario& s_;
  int number_ = 0;
  std::string kind_;
  std::string error_;
  int first_step_ = 0;
  std::map<std::string, int> programs_, board_, seeds_, screenshots_;
};

// The directory relative names resolve against, absolute so that the
// runner may start programs from anywhere.
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  // For /a.txt the text before the slash is empty, which would read as no folder at all, so the
  // root is handled by itself.
  if (slash == 0) return "/";
  if (!dir.empty() && dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  const std::string here = getcwd(cwd, sizeof cwd) ? cwd : ".";
  if (dir.empty() || dir == ".") return here;
  if (dir.compare(0, 2, "./") == 0) dir.erase(0, 2);
  // From /w, the path a/b.txt gives /w/a, and ./a/b.txt the same.
  return (here == "/" ? "" : here) + '/' + dir;
}

}  // namespace

bool parse(const std::string& text, const std::string& path, Scenario* out, std::string* error) {
  // Work goes into a local scenario that is moved to *out at the very end, so a failed parse
  // leaves *out as it was.
  Scenario s;
  s.dir = directory_of(path);
  Parser p(path, &s);
  int number = 1;
  bool ok = true;
  if (text.size() > kMaxFileBytes) {
    const auto lines = std::count(text.begin(), text.begin() + kMaxFileBytes, '\n');
    ok = p.fail_at(int(lines) + 1, "the file is longer than 1 MiB");
  }
  // Stops at the first error. A newline at the very end starts no further line, as start then
  // equals the size.
  for (size_t start = 0; ok && start < text.size(); ++number) {
    size_t stop = text.find('\n', start);
    if (stop == std::string::npos) stop = text.size();
    if (stop - start > kMaxLineBytes)
      ok = p.fail_at(number, "the line is longer than 4096 bytes");
    else
      ok = p.line(number, text.substr(start, stop - start));
    start = stop + 1;
  }
  if (ok && s.steps.empty()) ok = p.fail_at(std::max(number - 1, 1), "expected at least one step");
  if (!ok) {
    *error = p.error();
    return false;
  }
  *out = std::move(s);
  return true;
}

bool load(const std::string& path, Scenario* out, std::string* error) {
  const std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // One byte past the limit, so that parse says where it was crossed.
  std::string text(kMaxFileBytes + 1, '\0');
  const size_t got = std::fread(&text[0], 1, text.size(), f.get());
  if (std::ferror(f.get())) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // Cut to what was read, or the zero bytes left over would be refused as NULs.
  text.resize(got);
  return parse(text, path, out, error);
}

}  // namespace vboard::scenario
