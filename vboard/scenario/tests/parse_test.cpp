// The scenario parser: what each kind of line becomes, and that every
// malformed line is refused at its own line with what was expected there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "vboard/scenario.h"

namespace {

using namespace vboard::scenario;

// Absolute, so the results don't depend on the working directory. Relative names in the tables
// resolve against its directory: "./bin/tool" becomes "/t/bin/tool". The parser gets the text
// separately, so no such file has to exist.
const char kPath[] = "/t/s.scenario";

// Durations print as a bare count of nanoseconds, so the tables show the exact value stored and
// not the unit that was written.
std::string ns(int64_t v) {
  return std::to_string(v);
}

// The separator shows where one item ends and the next begins: a quoted "two words" prints as [two
// words], but two separate arguments as [two|words]. The brackets keep an empty list visible as
// [].
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : "|") + s;
  return "[" + out + "]";
}

std::string point(const Point& p) {
  // The std::string around the first part makes each + a concatenation; with a plain literal the
  // first one would not be string addition.
  return std::string(p.raw ? "raw " : "") + std::to_string(p.x) + ' ' + std::to_string(p.y);
}

std::string content(const Content& c) {
  // A nonempty local decides for the file form. The angle brackets make an empty text visible as
  // "text <>" and show any spaces or newlines at its ends.
  return c.local.empty() ? "text <" + c.text + ">" : "from " + c.local;
}

// Every field of a step, so that a table can say what a line must become.
std::string described(const Step& step) {
  // The return type is spelled out because std::visit needs the same one for every kind, while the
  // branch for Lift returns a plain literal. A new kind of step needs a branch here too, since a
  // type that matches none would reach the end without returning a string.
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        // Start and the other kind derived from Program have the same fields, so one branch prints
        // both and only the verb differs. The environment comes before the program and the
        // arguments after it, as on the line itself.
        if constexpr (std::is_base_of_v<Program, T>)
          return std::string(std::is_same_v<T, Start> ? "start " : "run ") + s.name + " env" + joined(s.env) + ' ' +
                 s.program + " args" + joined(s.args);
        else if constexpr (std::is_same_v<T, Kill>)
          return "kill " + s.name + ' ' + std::to_string(s.signal);
        else if constexpr (std::is_same_v<T, Press>)
          return "press " + s.key;
        else if constexpr (std::is_same_v<T, Release>)
          return "release " + s.key;
        else if constexpr (std::is_same_v<T, Hold>)
          return "hold " + s.key + ' ' + ns(s.duration);
        else if constexpr (std::is_same_v<T, Touch>)
          return "touch " + point(s.at);
        else if constexpr (std::is_same_v<T, Drag>)
          return "drag " + point(s.to) + " over " + ns(s.over);
        else if constexpr (std::is_same_v<T, Lift>)
          return "lift";
        else if constexpr (std::is_same_v<T, Tap>)
          return "tap " + point(s.at) + " for " + ns(s.hold);
        else if constexpr (std::is_same_v<T, Ac>)
          return std::string("ac ") + (s.in ? "in" : "out");
        else if constexpr (std::is_same_v<T, PowerOff>)
          return std::string("poweroff ") + (s.on ? "on" : "off");
        else if constexpr (std::is_same_v<T, Battery>)
          return "battery " + std::to_string(s.value);
        else if constexpr (std::is_same_v<T, Jack>)
          return "jack " + std::to_string(s.value);
        else if constexpr (std::is_same_v<T, FaultStep>)
          return "fault " + s.list + " (" + std::to_string(s.faults.size()) + ")";
        else if constexpr (std::is_same_v<T, Wait>)
          return "wait " + ns(s.duration);
        else if constexpr (std::is_same_v<T, ExpectOutput>)
          return "output " + s.name + " <" + s.pattern + "> within " + ns(s.within);
        else if constexpr (std::is_same_v<T, ExpectExit>)
          return "exit " + s.name + (s.signal ? " signal " : " status ") + std::to_string(s.value) + " within " +
                 ns(s.within);
        else if constexpr (std::is_same_v<T, ExpectLed>)
          return "led " + std::to_string(s.led) + (s.on ? " on" : " off") + " within " + ns(s.within);
        else if constexpr (std::is_same_v<T, ExpectHostPower>)
          return std::string("hostpower ") + (s.on ? "on" : "off") + " within " + ns(s.within);
        else if constexpr (std::is_same_v<T, ExpectRecord>)
          return "record <" + s.pattern + "> within " + ns(s.within);
        else if constexpr (std::is_same_v<T, ExpectScreen>)
          return "screen " + s.png + (s.has_rect ? " rect " : " whole ") + std::to_string(s.x) + ' ' +
                 std::to_string(s.y) + ' ' + std::to_string(s.w) + ' ' + std::to_string(s.h) + " tolerance " +
                 std::to_string(s.tolerance) + " within " + ns(s.within);
        else if constexpr (std::is_same_v<T, ExpectFile>)
          return "file " + s.path + ' ' + content(s.content) + " within " + ns(s.within);
        else if constexpr (std::is_same_v<T, Screenshot>)
          return "screenshot " + s.name;
      },
      step);
}

// Rows that leave out an optional part pin its default: 1 s for within, 100 ms for a tap, 0 for a
// drag and signal 9 for kill. Others sit on a limit, such as touch 479 271, the last pixel of a
// 480 by 272 screen, or use the smallest duration above zero, where 0.000000001s becomes 1.
TEST(ScenarioParse, EachKindOfLineBecomesItsStep) {
  // Backslashes pass through two readers here. "\\\\." in this source is \\. in the scenario,
  // where the quoted escape gives \. in the pattern. "\\[" is \[ in the scenario and stays \[,
  // because an escape that belongs to the pattern is kept whole.
  const struct {
    const char* line;  // follows "start app prog" on line 1
    // What described() must return for the step. Words of the form NAME=VALUE before the program
    // go to env, while the C=3 after it is an argument. A program without a slash stays as
    // written; one with a relative path is joined to /t.
    const char* step;
  } cases[] = {
      {"start b prog", "start b env[] prog args[]"},
      {"start b A=1 B_2=\"x y\" ./bin/tool --flag \"two words\" C=3",
       "start b env[A=1|B_2=x y] /t/bin/tool args[--flag|two words|C=3]"},
      // Quoted, it is the program, not an assignment.
      {"run b \"A=1\" x", "run b env[] A=1 args[x]"},
      {"run b /bin/true", "run b env[] /bin/true args[]"},
      {"run b sub/tool", "run b env[] /t/sub/tool args[]"},
      {"press power", "press power"},
      {"release left", "release left"},
      {"hold enter 2s", "hold enter 2000000000"},
      {"touch 0 0", "touch 0 0"},
      {"touch 479 271", "touch 479 271"},
      {"touch raw 4095 0", "touch raw 4095 0"},
      {"drag 10 20", "drag 10 20 over 0"},
      {"drag raw 1 2 over 250ms", "drag raw 1 2 over 250000000"},
      {"lift", "lift"},
      {"tap 5 6", "tap 5 6 for 100000000"},
      {"tap raw 5 6 for 1s", "tap raw 5 6 for 1000000000"},
      {"ac in", "ac in"},
      {"ac out", "ac out"},
      {"poweroff on", "poweroff on"},
      {"battery -32768", "battery -32768"},
      {"battery 32767", "battery 32767"},
      {"jack 0", "jack 0"},
      {"jack 4294967295", "jack 4294967295"},
      {"fault \"missing=/dev/fb0;short=/dev/ts:8\"", "fault missing=/dev/fb0;short=/dev/ts:8 (2)"},
      {"wait 10ns", "wait 10"},
      {"wait 500us", "wait 500000"},
      {"wait 1.5s", "wait 1500000000"},
      {"wait 1.50ms", "wait 1500000"},
      {"wait 0.000000001s", "wait 1"},
      {"wait 2.000ns", "wait 2"},
      {"wait 0s", "wait 0"},
      {"wait 86400s", "wait 86400000000000"},
      {"wait 1s # the rest is a comment", "wait 1000000000"},
      {"wait 1s#so is this", "wait 1000000000"},
      {"\twait   3ms  \r", "wait 3000000"},
      {"expect output app \"ready\\\\.$\"", "output app <ready\\.$> within 1000000000"},
      {"expect output app \"# \\\"q\\\"\" within 0s", "output app <# \"q\"> within 0"},
      {"kill app", "kill app 9"},
      {"kill app 15", "kill app 15"},
      {"expect exit app 0", "exit app status 0 within 1000000000"},
      {"expect exit app signal 9 within 5s", "exit app signal 9 within 5000000000"},
      {"expect led 2 off", "led 2 off within 1000000000"},
      {"expect hostpower on within 20ms", "hostpower on within 20000000"},
      {"expect record \"/dev/panelio write\"", "record </dev/panelio write> within 1000000000"},
      // A count inside a bracket expression is no count.
      {"expect record \"[]{9999}]x{1,998}\"", "record <[]{9999}]x{1,998}> within 1000000000"},
      {"expect record \"[0-9]{1,3}(\\\\.[0-9]{1,3}){3}\"", "record <[0-9]{1,3}(\\.[0-9]{1,3}){3}> within 1000000000"},
      // A pattern's own escapes read as written.
      {"expect record \"write 1 \\[88\\] = 1\"", "record <write 1 \\[88\\] = 1> within 1000000000"},
      {"expect screen golden.png", "screen /t/golden.png whole 0 0 480 272 tolerance 0 within 1000000000"},
      {"expect screen shots/a.png rect 470 262 10 10 tolerance 100 within 2s",
       "screen /t/shots/a.png rect 470 262 10 10 tolerance 100 within 2000000000"},
      {"expect screen a.png tolerance 130560", "screen /t/a.png whole 0 0 480 272 tolerance 130560 within 1000000000"},
      {"expect file /mnt/hd/system/cali.dat from cali.dat",
       "file /mnt/hd/system/cali.dat from /t/cali.dat within 1000000000"},
      {"expect file /mnt/hd/a \"line\\n\\tx\" within 3s", "file /mnt/hd/a text <line\n\tx> within 3000000000"},
      {"expect file /mnt/hd/empty \"\"", "file /mnt/hd/empty text <> within 1000000000"},
      {"screenshot after-tap_1", "screenshot after-tap_1"},
  };
  // Each row gets its own Scenario and error, so nothing left by one row can make the next one
  // pass.
  for (const auto& c : cases) {
    Scenario s;
    std::string error;
    // The first line gives rows about app a program to refer to. The row itself ends without a
    // newline, so every case also checks that an unfinished last line is read. A failure ends the
    // test here, with the row and the parser's message printed.
    ASSERT_TRUE(parse(std::string("start app prog\n") + c.line, kPath, &s, &error)) << c.line << ": " << error;
    // Must hold before steps[1] is read below; a row that produced no step or more than one stops
    // the test here.
    ASSERT_EQ(s.steps.size(), 2u) << c.line;
    EXPECT_EQ(described(s.steps[1]), c.step) << c.line;
    EXPECT_EQ(line_of(s.steps[1]), 2) << c.line;
  }
}

// want's '*'-separated parts appear in error in that order.
bool matches(const std::string& error, const std::string& want) {
  // at moves through error and from through want. The first part is not tied to the beginning of
  // error, and text after the last part is ignored, so a row may give just the beginning of a long
  // message. For "a*c" and "abc", a is found at 0, the search goes on from 1 and c is found at 2.
  size_t at = 0, from = 0;
  for (;;) {
    const size_t star = want.find('*', from);
    const std::string part = want.substr(from, star == std::string::npos ? std::string::npos : star - from);
    // Taking the earliest place for each part is enough, since it leaves the most text for the
    // parts that follow; no other place has to be tried.
    at = error.find(part, at);
    if (at == std::string::npos) return false;
    // Steps past the part just found, so two parts can't match the same characters.
    at += part.size();
    // No further star means this was the last part, and it has been found.
    if (star == std::string::npos) return true;
    from = star + 1;
  }
}

// The rows check limits just past the last good value, such as 86400.000000001s, one nanosecond
// over 24 h. Some limits depend on earlier words: with X at 470 on a screen 480 wide, W may be at
// most 10, and a 2 by 2 rectangle allows a tolerance of up to 4. In ((a{99}){99}){99} the counts
// multiply to 970299 copies of a, which is refused as too much to compile.
TEST(ScenarioParse, RefusesAtTheLineWithWhatWasExpected) {
  const std::string a = "start app prog\n";
  const struct {
    // A std::string because one row holds a NUL byte: it is built with an explicit length of 8,
    // where a plain literal would end before the NUL.
    std::string text;
    const char* error;  // after "/t/s.scenario:"; '*' stands for any text
  } cases[] = {
      {"frobnicate",
       "1: expected a step (start, run, kill, press, *, screenshot) or, before them, board, file; got \"frobnicate\""},
      {"\"wait\" 1s", "1: expected a step (*got \"wait\""},
      {"wait 1s extra", "1: wait: expected the end of the line, got \"extra\""},
      {"wait", "1: wait: expected a duration such as 150ms at the end of the line"},
      {"wait 1m", "1: wait: expected a duration such as 10ns, 500us, 150ms, 2s or 1.5s, got \"1m\""},
      {"wait -1s", "1: wait: expected a duration*got \"-1s\""},
      {"wait .5s", "1: wait: expected a duration*got \".5s\""},
      {"wait 1.s", "1: wait: expected a duration*got \"1.s\""},
      {"wait 1 s", "1: wait: expected a duration*got \"1\""},
      {"wait 86400.000000001s", "1: wait: \"86400.000000001s\" is longer than 24 h"},
      {"wait 99999999999999999999999s", "1: wait: \"99999999999999999999999s\" is longer than 24 h"},
      {"wait 1.5ns", "1: wait: \"1.5ns\" is finer than a nanosecond"},
      {"touch 480 0", "1: touch: expected X from 0 to 479, got \"480\""},
      {"touch 0 272", "1: touch: expected Y from 0 to 271, got \"272\""},
      {"touch raw 4096 0", "1: touch: expected X from 0 to 4095, got \"4096\""},
      {"touch 1", "1: touch: expected Y from 0 to 271 at the end of the line"},
      {"touch +1 2", "1: touch: expected X from 0 to 479, got \"+1\""},
      {"tap 1 2 for", "1: tap: expected a duration such as 150ms at the end of the line"},
      {"tap 1 2 \"for\" 1s", "1: tap: expected for DURATION or the end of the line, got \"for\""},
      {"drag 1 2 for 1s", "1: drag: expected over DURATION or the end of the line, got \"for\""},
      {"battery 32768", "1: battery: expected a level from -32768 to 32767, got \"32768\""},
      {"battery -32769", "1: battery: expected a level from -32768 to 32767, got \"-32769\""},
      {"battery 99999999999999999999999", "1: battery: expected a level*got \"99999999999999999999999\""},
      {"jack -1", "1: jack: expected a state from 0 to 4294967295, got \"-1\""},
      {"jack 4294967296", "1: jack: expected a state from 0 to 4294967295, got \"4294967296\""},
      {"press shift", "1: press: expected a key (left, right, down, up, enter, space, tab, power), got \"shift\""},
      {"hold up", "1: hold: expected a duration such as 150ms at the end of the line"},
      {"ac maybe", "1: ac: expected in or out, got \"maybe\""},
      {"poweroff \"on\"", "1: poweroff: expected on or off, got \"on\""},
      {"fault missing", "1: fault: expected a fault LIST*got \"missing\""},
      {"lift now", "1: lift: expected the end of the line, got \"now\""},
      {"screenshot Shot", "1: screenshot: expected a NAME for the picture ([a-z0-9_-], 1 to 32 of them), got \"Shot\""},
      {"screenshot a\nscreenshot a", "2: screenshot: a screenshot named \"a\" is taken already on line 1"},
      {"start " + std::string(33, 'a') + " prog", "1: start: expected a NAME for the program*got \"aaaa"},
      {"start app", "1: start: expected a PROGRAM at the end of the line"},
      {"start app A=1", "1: start: expected a PROGRAM at the end of the line"},
      {a + "run app prog2", "2: run: the program name \"app\" is used already on line 1"},
      {"expect", "1: expect: expected output, exit, led, hostpower, record, screen or file at the end of the line"},
      {"expect sound", "1: expect: expected output, exit, led, hostpower, record, screen or file, got \"sound\""},
      {"expect exit ghost 0", "1: expect exit: no program \"ghost\" was started before this line"},
      {"kill ghost", "1: kill: no program \"ghost\" was started before this line"},
      {a + "kill app 65", "2: kill: expected a signal number from 1 to 64, got \"65\""},
      {a + "kill app 9 now", "2: kill: expected the end of the line, got \"now\""},
      {"expect output app \"x\"\n" + a, "1: expect output: no program \"app\" was started before this line"},
      {a + "expect exit app 256", "2: expect exit: expected a STATUS (or signal N) from 0 to 255, got \"256\""},
      {a + "expect exit app signal 0", "2: expect exit: expected a signal number from 1 to 127, got \"0\""},
      {a + "expect output app x", "2: expect output: expected a quoted pattern, got \"x\""},
      {a + "expect output app \"\"", "2: expect output: expected a pattern, got an empty one"},
      {a + "expect output app \"" + std::string(257, 'x') + "\"",
       "2: expect output: the pattern is longer than 256 bytes"},
      {a + "expect output app \"(\"", "2: expect output: the pattern is not an extended regular expression: "},
      {a + "expect output app \"x\" within", "2: expect output: expected a duration such as 150ms at the end"},
      {a + "expect output app \"x\" 1s",
       "2: expect output: expected within DURATION or the end of the line, got \"1s\""},
      {"expect record \"((a{99}){99}){99}\"", "1: expect record: the pattern repeats too much to compile"},
      {"expect record \"(a{,}|b{99,}){99}\"", "1: expect record: the pattern repeats too much to compile"},
      {"expect record \"a{99}*{99}\"", "1: expect record: the pattern repeats too much to compile"},
      {"expect record \"(a)\\\\1\"", "1: expect record: the pattern has a back-reference"},
      {"expect led 3 on", "1: expect led: expected an LED from 0 to 2, got \"3\""},
      {"expect led 1 lit", "1: expect led: expected on or off, got \"lit\""},
      {"expect hostpower on within 1s extra", "1: expect hostpower: expected the end of the line, got \"extra\""},
      {"expect screen a.jpg", "1: expect screen: expected a FILE.png, got \"a.jpg\""},
      {"expect screen a.png rect 470 0 11 1", "1: expect screen: expected W from 1 to 10, got \"11\""},
      {"expect screen a.png rect 0 271 1 2", "1: expect screen: expected H from 1 to 1, got \"2\""},
      {"expect screen a.png rect 0 0 2 2 tolerance 5",
       "1: expect screen: expected a pixel count from 0 to 4, got \"5\""},
      {"expect screen a.png tolerance 1 rect 0 0 1 1",
       "1: expect screen: expected within DURATION or the end of the line, got \"rect\""},
      {"expect file /mnt/hd/a", "1: expect file: expected from LOCAL or a quoted TEXT at the end of the line"},
      {"expect file /mnt/hdx \"\"",
       "1: expect file: \"/mnt/hdx\" is not under /mnt/hd/; expected a PATH under /mnt/hd/"},
      // Setting up.
      {"wait 1s\nboard bpp 32", "2: board: a set-up line goes before the first step (line 1)"},
      {"wait 1s\nfile /mnt/hd/a \"\"", "2: file: a set-up line goes before the first step (line 1)"},
      {"board pen cross:1\nwait 1s", "1: board: expected an option (time, bpp, *got \"pen\""},
      {"board --bpp 32\nwait 1s", "1: board: expected an option (*got \"--bpp\""},
      {"board bpp 24\nwait 1s", "1: board bpp: \"24\" is not one of 16|32"},
      {"board noise 4096\nwait 1s", "1: board noise: \"4096\" is not a number from 0 to 4095"},
      {"board sandbox /tmp\nwait 1s", "1: board: the runner gives each scenario a disk of its own"},
      {"board bpp 32\nboard bpp 16\nwait 1s", "2: board: board bpp already on line 1"},
      {"board time fast\nwait 1s", "1: board: expected virtual or real, got \"fast\""},
      {"board time real\nboard time virtual\nwait 1s", "2: board: board time already on line 1"},
      {"board bpp", "1: board: expected a VALUE at the end of the line"},
      {"file /etc/passwd \"x\"", "1: file: \"/etc/passwd\" is not under /mnt/hd/"},
      {"file /mnt/hd/../x \"x\"", "1: file: \"/mnt/hd/../x\" has a .. component"},
      {"file /mnt/hd/a/./b \"x\"", "1: file: \"/mnt/hd/a/./b\" has a . component"},
      {"file /mnt/hd/a//b \"x\"", "1: file: \"/mnt/hd/a//b\" has an empty component"},
      {"file /mnt/hd/ \"x\"", "1: file: \"/mnt/hd/\" has an empty component"},
      {"file /mnt/hd/a x", "1: file: expected from LOCAL or a quoted TEXT, got \"x\""},
      {"file /mnt/hd/a from \"\"", "1: file: expected a LOCAL file after from, got \"\""},
      {"file /mnt/hd/a \"x\"\nfile /mnt/hd/a \"y\"", "2: file: \"/mnt/hd/a\" is seeded already on line 1"},
      // Quoting.
      {"wait \"1s", "1: the quote opened at column 6 does not close on its line"},
      {"expect record \"a\\", "1: a backslash ends the line at column 17"},
      {std::string("wait 1s\0", 8), "1: a NUL byte at column 8"},
      {"start app prog\n\n# only a comment\nexpect exit app x", "4: expect exit: expected a STATUS*got \"x\""},
      // A file with no steps.
      {"", "1: expected at least one step"},
      {"board bpp 32\n# nothing else\n", "2: expected at least one step"},
  };
  for (const auto& c : cases) {
    Scenario s;
    std::string error;
    // EXPECT lets the remaining rows run after a failure, so one changed message doesn't hide the
    // others.
    EXPECT_FALSE(parse(c.text, kPath, &s, &error)) << c.text;
    // The path and colon are added here, so each row also checks that the error opens with the
    // file's name. kPath has no star in it that could be taken for a wildcard.
    EXPECT_TRUE(matches(error, std::string(kPath) + ':' + c.error)) << c.text << "\n  gave: " << error;
  }
}

// Follows one complete file through the parser: board settings and seeds first, then steps, with
// comments and a blank line between them. The table tests see a line or two at a time; this one
// shows that line numbers, order and directory stay right together.
TEST(ScenarioParse, ABoardSetUpSeedsAndSteps) {
  const char text[] =
      "# Calibrates, then reads the file it wrote.\n"
      "board bpp 32\n"
      "board panel wide   # the other map\n"
      "board time real\n"
      "file /mnt/hd/system/old.dat from data/old.dat\n"
      "file /mnt/hd/notes.txt \"one\\ntwo\"\n"
      "\n"
      "start cal LANG=C ../bin/touchcal -v\n"
      "tap 240 136\n"
      "expect exit cal 0 within 30s\n"
      "expect file /mnt/hd/system/cali.dat from golden/cali.dat\n";
  Scenario s;
  std::string error;
  ASSERT_TRUE(parse(text, "/work/cases/cal.scenario", &s, &error)) << error;
  EXPECT_EQ(s.path, "/work/cases/cal.scenario");
  EXPECT_EQ(s.dir, "/work/cases");
  // Options are kept in file order, with the leading dashes that the scenario leaves out. board
  // time is not among them, as it sets real_time instead.
  EXPECT_EQ(s.board, (std::vector<std::pair<std::string, std::string>>{{"--bpp", "32"}, {"--panel", "wide"}}));
  EXPECT_TRUE(s.real_time);
  // Guards the indexing of files below; a short vector would otherwise be read past its end.
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0].line, 5);
  EXPECT_EQ(s.files[0].path, "/mnt/hd/system/old.dat");
  EXPECT_EQ(content(s.files[0].content), "from /work/cases/data/old.dat");
  EXPECT_EQ(s.files[1].line, 6);
  EXPECT_EQ(content(s.files[1].content), "text <one\ntwo>");
  std::vector<std::string> steps;
  // Puts the line number before each description, so one comparison covers the order, the lines
  // and the contents of all steps.
  for (const Step& step : s.steps) steps.push_back(std::to_string(line_of(step)) + ": " + described(step));
  // Names are joined to the directory as text: a leading ./ is dropped, as the other tests show,
  // but ../bin/touchcal keeps its .. and gives /work/cases/../bin/touchcal.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "8: start cal env[LANG=C] /work/cases/../bin/touchcal args[-v]",
                       "9: tap 240 136 for 100000000",
                       "10: exit cal status 0 within 30000000000",
                       "11: file /mnt/hd/system/cali.dat from /work/cases/golden/cali.dat within 1000000000",
                   }));
}

// Covers a scenario named without a directory, with a leading ./, below the working directory, and
// by an absolute path. The directory must come out absolute in each case, so the names built from
// it stay valid if the working directory changes later.
TEST(ScenarioParse, RelativeNamesResolveAgainstTheScenariosDirectoryMadeAbsolute) {
  char cwd[PATH_MAX];
  // Has to succeed before cwd is read, since its contents are undefined when getcwd fails.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  const struct {
    const char* path;
    std::string dir;
  } cases[] = {
      {"s.scenario", here},
      {"./s.scenario", here},
      {"sub/s.scenario", here + "/sub"},
      {"./sub/s.scenario", here + "/sub"},
      {"/s.scenario", "/"},
      {"/a/b/s.scenario", "/a/b"},
  };
  for (const auto& c : cases) {
    Scenario s;
    std::string error;
    ASSERT_TRUE(parse("start p ./tool\nexpect screen x.png", c.path, &s, &error)) << error;
    EXPECT_EQ(s.dir, c.dir) << c.path;
    // The root is the special case: joining "/" and "/tool" would give "//tool", so for a scenario
    // in the root the prefix is empty and the expected name is "/tool".
    const std::string prefix = c.dir == "/" ? "" : c.dir;
    // std::get throws if the step is of another kind, so these two lines also check which kind
    // each line became.
    EXPECT_EQ(std::get<Start>(s.steps[0]).program, prefix + "/tool") << c.path;
    EXPECT_EQ(std::get<ExpectScreen>(s.steps[1]).png, prefix + "/x.png") << c.path;
  }
}

// Each limit is tried twice: exactly at the bound, which must parse, and one past it, where the
// error must name the line that crossed it. The messages spell out the bounds, so changing a
// constant means changing the text here as well.
TEST(ScenarioParse, BoundsOnLinesStepsAndTheFile) {
  Scenario s;
  std::string error;
  // A line of exactly 4096 bytes is taken, one more is not.
  const std::string full = "wait 1s #" + std::string(kMaxLineBytes - 9, 'x');
  // "wait 1s #" takes 9 bytes, so the filling of kMaxLineBytes - 9 brings the line to the limit
  // exactly. The comment part counts towards the length too.
  EXPECT_TRUE(parse(full, kPath, &s, &error)) << error;
  // The long line comes second, so the error must give the line at fault and not simply the first
  // one.
  EXPECT_FALSE(parse("wait 1s\n" + full + "x", kPath, &s, &error));
  EXPECT_EQ(error, std::string(kPath) + ":2: the line is longer than 4096 bytes");

  std::string steps;
  for (size_t i = 0; i < kMaxSteps; ++i) steps += "wait 0s\n";
  EXPECT_TRUE(parse(steps, kPath, &s, &error)) << error;
  // s still held the single step of the earlier parse, so the exact count also shows that a
  // successful parse replaces the steps instead of adding to them.
  EXPECT_EQ(s.steps.size(), kMaxSteps);
  EXPECT_FALSE(parse(steps + "lift\n", kPath, &s, &error));
  EXPECT_EQ(error, std::string(kPath) + ":10001: lift: more than 10000 steps");

  // 1 MiB of comment lines of 1 KiB each, and one line more.
  const std::string comment = "#" + std::string(1022, 'c') + "\n";
  std::string big = "wait 1s\n";
  while (big.size() + comment.size() <= kMaxFileBytes) big += comment;
  EXPECT_TRUE(parse(big, kPath, &s, &error)) << error;
  EXPECT_FALSE(parse(big + comment, kPath, &s, &error));
  EXPECT_EQ(error, std::string(kPath) + ":1025: the file is longer than 1 MiB");
}

// A caller may keep using its Scenario after a parse fails, so results must reach it only once the
// whole text has been accepted.
TEST(ScenarioParse, AFailedParseLeavesTheScenarioAsItWas) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(parse("board bpp 32\nwait 1s\n", kPath, &s, &error));
  // The first two lines are good and the error comes on the third, so a parser that filled in s as
  // it went would already have changed the board and the steps. The different path would show up
  // in the same way.
  EXPECT_FALSE(parse("board bpp 16\nstart a b\nfile /x \"\"\n", "/other.scenario", &s, &error));
  EXPECT_EQ(s.path, kPath);
  EXPECT_EQ(s.board.size(), 1u);
  EXPECT_EQ(s.board[0].second, "32");
  // Ends the test before steps[0] is read if the step was lost.
  ASSERT_EQ(s.steps.size(), 1u);
  EXPECT_EQ(described(s.steps[0]), "wait 1000000000");
}

// docs/scenarios.md ends with a whole scenario, indented as a code block:
// it is examples/keylight.scenario as shipped (which the check runs), and
// one the parser takes.
TEST(ScenarioParse, TheDocumentedExampleIsAShippedOne) {
  // DOCS_PATH and EXAMPLE_PATH have to be defined by the build, as this file doesn't set them.
  std::ifstream doc(DOCS_PATH);
  ASSERT_TRUE(doc) << DOCS_PATH;
  std::string line, text;
  // Set at the heading and never cleared. After it, blank and ordinary lines are skipped until the
  // first indented one, so an introduction may stand before the block.
  bool in_example = false;
  while (std::getline(doc, line)) {
    // Four spaces are removed from each line of the block, and blank lines within it are kept.
    // Ordinary text after the block ends the reading, but a blank line in front of that text has
    // been added by then, so the block should be the last thing in the document, with no blank
    // line behind it.
    if (line == "## An example")
      in_example = true;
    else if (in_example && line.compare(0, 4, "    ") == 0)
      text += line.substr(4) + '\n';
    else if (in_example && !line.empty() && !text.empty())
      break;
    else if (in_example && line.empty() && !text.empty())
      text += '\n';
  }
  // A missing file needs no check of its own: example then stays empty and the comparison fails,
  // and if text were empty as well, the parse below would refuse it for having no steps.
  std::ifstream shipped(EXAMPLE_PATH);
  std::ostringstream example;
  example << shipped.rdbuf();
  EXPECT_EQ(text, example.str());
  Scenario s;
  std::string error;
  // Parsed under the example's own path, so relative names resolve as they would for the shipped
  // file.
  ASSERT_TRUE(parse(text, EXAMPLE_PATH, &s, &error)) << error << "\n" << text;
}

// Where the other tests hand text to parse, this one goes through load and real files: a good one,
// one with a bad line, a missing one and a directory.
TEST(ScenarioLoad, ReadsTheFileOrSaysWhyNot) {
  // An array and not a pointer to a literal, because mkdtemp writes the new name over the X
  // characters in place.
  char dir[] = "/tmp/scenario_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/a.scenario";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before load opens it.
  std::ofstream(path) << "wait 2s\nlift\n";
  Scenario s;
  std::string error;
  ASSERT_TRUE(load(path, &s, &error)) << error;
  EXPECT_EQ(s.dir, dir);
  EXPECT_EQ(s.steps.size(), 2u);

  std::ofstream(path) << "wait 2s\nlift 3\n";
  EXPECT_FALSE(load(path, &s, &error));
  EXPECT_EQ(error, path + ":2: lift: expected the end of the line, got \"3\"");
  // When the file can't be read there is no line to name, so the error is the path, a colon and
  // the system's own message.
  EXPECT_FALSE(load(std::string(dir) + "/none.scenario", &s, &error));
  EXPECT_EQ(error, std::string(dir) + "/none.scenario: No such file or directory");
  // Linux lets a directory be opened for reading and reports the mistake only at the read, so
  // checking the open alone would not catch this case.
  EXPECT_FALSE(load(dir, &s, &error));
  EXPECT_EQ(error, std::string(dir) + ": Is a directory");
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
