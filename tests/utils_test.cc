#include "utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "env.h"
#include "log.h"
#include "test_util.h"

using lumo_test::LogCapture;
using lumo_test::read_file;
using lumo_test::StdioRedirect;
using lumo_test::TempDir;
using lumo_test::write_file_text;

namespace {

// The NUL-separated arguments of the shell that ran a command, as the kernel recorded them.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : text) {
        if (c == '\0') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

}  // namespace

TEST(UtilsStringTest, TextToTextHelpers) {
    using helper = std::string (*)(const std::string&);
    const struct { const char* what; helper f; const char* text; const char* expected; } rows[] = {
        {"strtoletters", strtoletters, "abcXYZ", "abcXYZ"}, {"strtoletters", strtoletters, "comp-1.2", "comp____"},
        {"strtoletters", strtoletters, "a b\tc", "a_b_c"}, {"strtoletters", strtoletters, "\xc3\xa9t\xc3\xa9", "__t__"},
        {"trimSpaces", trimSpaces, "  a b  ", "a b"}, {"trimSpaces", trimSpaces, "\t\n x \r\n", "x"},
        {"trimSpaces", trimSpaces, "   ", ""}, {"trimSpaces", trimSpaces, "12\n", "12"},
        {"path", path, "a//b///c", "a/b/c"}, {"path", path, "//x", "/x"}, {"path", path, "////", "/"},
        {"path", path, "a\\\\b", "a\\\\b"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.what) + ": " + r.text);
        EXPECT_EQ(r.expected, r.f(r.text));
    }
}

TEST(UtilsStringTest, StrtowidthRightAlignsShortTexts) {
    const struct { const char* text; int width; const char* expected; } rows[] = {
        {"abc", 5, "  abc"}, {"abc", 2, "abc"}, {"abc", 3, "abc"}, {"", 2, "  "},
        {"abc", 0, "abc"},   {"abc", -4, "abc"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " to " + std::to_string(r.width));
        EXPECT_EQ(r.expected, strtowidth(r.text, r.width));
    }
}

TEST(UtilsStringTest, SplitStringKeepsEmptyPiecesOnlyWhenAsked) {
    using list = std::vector<std::string>;
    const struct { const char* text; const char* delimiter; bool keep; list expected; } rows[] = {
        {"a;;b", ";", false, {"a", "b"}},
        {"a;;b", ";", true, {"a", "", "b"}},
        {"", ";", true, {}},
        {";", ";", true, {"", ""}},
        {";", ";", false, {}},
        {"a::b::c", "::", false, {"a", "b", "c"}},
        {"a:::b", "::", true, {"a", ":b"}},
        {"abc", ";", false, {"abc"}},
        {"abc", "", false, {"abc"}},
        {"a;b;", ";", true, {"a", "b", ""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " / " + r.delimiter + (r.keep ? " keep" : ""));
        EXPECT_EQ(r.expected, splitString(r.text, r.delimiter, r.keep));
    }
}

TEST(UtilsStringTest, ReplaceAllSubstringsResumesAfterTheInsertedText) {
    const struct { const char* text; const char* from; const char* to; const char* expected; } rows[] = {
        {"a.b.c", ".", "::", "a::b::c"},
        {"aaa", "a", "aa", "aaaaaa"},   // would never end if the inserted text were scanned again
        {"abab", "ab", "", ""},
        {"xyz", "q", "r", "xyz"},
        {"xyz", "", "r", "xyz"},
        {"", "a", "b", ""},
        {"aaaa", "aa", "a", "aa"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text) + ": " + r.from + " -> " + r.to);
        EXPECT_EQ(r.expected, replaceAllSubstrings(r.text, r.from, r.to));
    }
}

TEST(UtilsStringTest, NumbersConvertBothWays) {
    const struct { const char* text; int value; } rows[] = {
        {"42", 42}, {" 12abc", 12}, {"abc", 0}, {"", 0}, {"-7", -7}, {"+3", 3},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.value, strtoint(r.text));
    }
    EXPECT_EQ("0", inttostr(0));
    EXPECT_EQ("-15", inttostr(-15));
    EXPECT_EQ("9223372036854775807", inttostr(INT64_MAX));
    EXPECT_EQ("-9223372036854775808", inttostr(INT64_MIN));
}

TEST(UtilsStringTest, RemoveNewlinesAndStringIsEmptyLogWhatTheySee) {
    LogCapture log;
    EXPECT_EQ("a b c d", remove_newlines("a\nb<br>c\nd"));
    EXPECT_TRUE(log.has_line(": remove_newlines: return [a b c d]"));
    EXPECT_TRUE(log.has_line(": remove_newlines: got [a"));

    const struct { const char* text; bool empty; } rows[] = {
        {"", true}, {" \t\n", true}, {" x ", false}, {"0", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.empty, string_is_empty(r.text));
    }
    EXPECT_TRUE(log.has_line(": string_is_empty:  x "));
    EXPECT_TRUE(log.has_line(": string_is_empty: returns 0"));
    EXPECT_TRUE(log.has_line(": string_is_empty: returns 1"));
}

TEST(UtilsTest, AddUserStatDataAppendsWithCommas) {
    session_t session;
    EXPECT_EQ(0, add_user_stat_data(&session, "STATS", "first"));
    EXPECT_EQ("first", env_get_string(&session, std::string("STATS")));
    LogCapture log;
    EXPECT_EQ(0, add_user_stat_data(&session, "STATS", "second"));
    EXPECT_EQ("first,second", env_get_string(&session, std::string("STATS")));
    EXPECT_EQ(-1, add_user_stat_data(nullptr, "STATS", "x"));
    EXPECT_TRUE(log.has_line(": parameter is null"));
}

TEST(UtilsCommandTest, ExecuteArgsReturnsTheExitStatus) {
    LogCapture log;
    EXPECT_EQ(0, execute_args("true", ""));
    EXPECT_EQ(3, execute_args("exit", "3"));
    EXPECT_TRUE(log.has_line(": execute_args: command exit, arguments 3"));
    EXPECT_TRUE(log.has_line(": execute_args: return code is 768"));
    EXPECT_EQ(-1, execute_args("", "x"));
    EXPECT_NE(std::string::npos, log.text().find("ERROR: : src/utils.cc:"));
    EXPECT_TRUE(log.has_line(": parameter is empty"));
}

TEST(UtilsCommandTest, ExecuteArgsOfAKilledCommandIsNotSuccess) {
    EXPECT_EQ(128 + 9, execute_args("kill", "-9 $$"));
}

TEST(UtilsCommandTest, ExecuteArgsJoinsWithOneSpaceAndNoneWhenArgumentsAreEmpty) {
    TempDir dir;
    // The shell's own argument list shows the exact line it was given; "; true" keeps the shell
    // from replacing itself by the last command before /proc is read.
    const std::string command = "cat /proc/$$/cmdline > " + dir.file("line") + "; true";
    EXPECT_EQ(0, execute_args(command, ""));
    std::vector<std::string> args = split_nul(read_file(dir.file("line")));
    ASSERT_EQ(3u, args.size());
    EXPECT_EQ(command, args[2]);

    EXPECT_EQ(0, execute_args(command, "#comment"));
    args = split_nul(read_file(dir.file("line")));
    ASSERT_EQ(3u, args.size());
    EXPECT_EQ(command + " #comment", args[2]);
}

TEST(UtilsCommandTest, GetCommandOutputCollectsAllOfStandardOutput) {
    EXPECT_EQ("a\nb", get_command_output("printf 'a\\nb'"));
    EXPECT_EQ(std::string(5000, 'x'), get_command_output(std::string("head -c 5000 /dev/zero | tr '\\0' x")));
    EXPECT_EQ("", get_command_output("true"));
    LogCapture log;
    EXPECT_EQ("", get_command_output(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(log.has_line("ERROR: : get_command_output: command is NULL"));
}

TEST(UtilsCommandTest, GetCommandOutputSilencesStandardErrorOnlyWhileTheCommandRuns) {
    StdioRedirect redirect;
    redirect.output(STDERR_FILENO);
    EXPECT_EQ("shown\n", get_command_output("echo hidden >&2; echo shown"));
    EXPECT_EQ("", get_command_output("/no/such/program"));
    EXPECT_EQ(6, write(STDERR_FILENO, "after\n", 6));
    EXPECT_EQ("after\n", redirect.text());
}

TEST(GetNextLineTest, EndsLinesInPlace) {
    const struct { const char* what; std::string buffer; std::vector<std::string> lines; } rows[] = {
        {"carriage return and newline", "a\r\nb", {"a", "b"}},
        {"plain newlines", "x\ny\n", {"x", "y"}},
        {"empty lines", "\n\n", {"", ""}},
        {"a lone carriage return stays", "a\rb\nc", {"a\rb", "c"}},
        {"no newline at all", "only", {"only"}},
        {"empty buffer", "", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::string buffer = r.buffer;
        size_t position = 0;
        std::vector<std::string> lines;
        while (const char* line = get_next_line(buffer, &position)) lines.push_back(line);
        EXPECT_EQ(r.lines, lines);
        EXPECT_EQ(r.buffer.size(), position);
        EXPECT_EQ(nullptr, get_next_line(buffer, &position));
    }
}

TEST(ParseIniLineTest, CutsAtEverySeparatorKeepingEmptyPieces) {
    LogCapture log;
    const struct { std::string line; char separator; std::vector<std::string> pieces; } rows[] = {
        {"default:_internal_:strings_default.xml", ':', {"default", "_internal_", "strings_default.xml"}},
        {"de::strings_de.xml:${X} -eq 1", ':', {"de", "", "strings_de.xml", "${X} -eq 1"}},
        {"a:", ':', {"a", ""}},
        {"a;b", ';', {"a", "b"}},
        {"no separator", ':', {"no separator"}},
        {"", ':', {}},
        {"# a:comment", ':', {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(r.pieces, parse_ini_line(r.line, r.separator));
    }
    EXPECT_TRUE(log.has_line(": parse_ini_line: found component is strings_default.xml"));
    EXPECT_TRUE(log.has_line(": parse_ini_line: line is empty or comment"));
}

TEST(UtilsRegexTest, CompilesMatchesAndReleases) {
    LogCapture log;
    regex_ptr number = get_regex("^[0-9]+$", REG_EXTENDED | REG_NOSUB);
    ASSERT_NE(nullptr, number);
    EXPECT_EQ(1, regmatch(number.get(), "123", 0));
    EXPECT_EQ(0, regmatch(number.get(), "12a", 0));
    EXPECT_EQ(0, regmatch(number.get(), "", 0));
    free_regex(number);
    EXPECT_EQ(nullptr, number);
    EXPECT_EQ(nullptr, get_regex("(", REG_EXTENDED));
    EXPECT_EQ(nullptr, get_regex(nullptr, REG_EXTENDED));
    EXPECT_EQ(-1, regmatch(nullptr, "x", 0));
    EXPECT_TRUE(log.has_line("parameter is null"));
}

TEST(UtilsRegexTest, EveryCallerIsRefusedCatastrophicPatterns) {
    const struct { const char* pattern; bool refused; } rows[] = {
        {"^(a|aa)+\\1$", true}, {"(x)\\2", true}, {"(x{1000}){1000}", true}, {"x**", true},
        {"(x*){10000}", true}, {"^[\\1]+$", false}, {"^\\.[0-9]+$", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pattern);
        LogCapture log;
        EXPECT_EQ(r.refused, regex_too_complex(r.pattern));
        EXPECT_EQ(r.refused, get_regex(r.pattern, REG_EXTENDED | REG_NOSUB) == nullptr);
        EXPECT_EQ(r.refused, log.has_line("ERROR: : get_regex: pattern refused as too complex"));
    }
}

TEST(UtilsStringTest, PasswordsInAddressesAreMaskedForTheLog) {
    const struct {
        const char* text;
        const char* masked;
    } rows[] = {
        {"http://u:p@host:8080/x", "http://u:[HIDDEN]@host:8080/x"},
        {"http://host:8080/x", "http://host:8080/x"},
        {"ftp://user@host/", "ftp://user@host/"},
        {"a http://u:p@h b https://v:q:r@i/", "a http://u:[HIDDEN]@h b https://v:[HIDDEN]@i/"},
        {"http://u:p@h/path@x", "http://u:[HIDDEN]@h/path@x"},
        {"no address", "no address"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.masked, mask_url_passwords(r.text)) << r.text;
}
