#pragma once
// Splitting a command line into a program and its arguments, and starting
// it as a detached process without a shell.

#include <cstdint>
#include <string>

// Tokens are separated by spaces. A token that begins with a double or a
// single quote runs to the same quote, which must end the text or precede a
// space; inside it that quote is escaped by a backslash. Outside quotes a
// backslash escapes a space, either quote or a backslash; any other
// backslash is kept.
struct ParsedCommand {
    ParsedCommand() = default;
    ~ParsedCommand();
    ParsedCommand(const ParsedCommand&) = delete;
    ParsedCommand& operator=(const ParsedCommand&) = delete;

    // Splits the text. On success replaces program and arguments, clears the
    // error and returns count; on failure sets the error and returns -1. A
    // text without any token gives -1 with an empty error.
    int32_t Parse(const char* text);
    // Frees program and arguments, count := -1, clears the error.
    void Reset();
    // Formats the error message (the strfmt dialect).
    void SetError(const char* format, ...);

    int32_t count = -1;         // arguments after the program; -1 when nothing was parsed
    char* program = nullptr;    // malloc'd; the first token
    char** arguments = nullptr; // malloc'd, null-terminated: the program, then the other tokens
    std::string error;
};

// Parses the text (a failure is logged) and starts the program with the
// arguments, an empty environment and its own session. The program path is
// executed directly, never through a shell or a path search. Returns
// without waiting for the program; no zombie is left behind.
void ExecuteCommand(const char* text);
