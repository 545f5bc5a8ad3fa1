#pragma once
// What the REST resources share: reply bodies with their content types, the
// standard error body {"error", "message", "status": 2}, typed readers of
// the parameter dictionary the router hands a resource, and the lookup of a
// transfer named by a parameter.
//
// Threads: the transfer lookup reads the core's lists and runs on the core
// thread (or under the core lock); everything else is pure. Nothing here
// sends: a resource returns the HTTP status and the connection replies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class BaseTransfer;
class BencEntity;
class BencodedDict;

namespace SyncApiCommon {

inline constexpr const char* kRestJsonType = "application/json; charset=utf-8";
inline constexpr const char* kRestTextType = "text/plain; charset=utf-8";

// The JSON text of a dictionary or list.
void JsonReply(const BencEntity& value, std::string& contentType, std::string& body);
void TextReply(std::string_view text, std::string& contentType, std::string& body);

// Error bodies; those returning an int give the status to answer with.
int InvalidParameter(BencodedDict& error, std::string_view name);
void ErrorWithText(BencodedDict& error, uint64_t code, std::string_view text);
void ErrorByCode(BencodedDict& error, uint64_t code);
int MissingParameter(BencodedDict& error, std::string_view name);
int InvalidValue(BencodedDict& error, std::string_view name);
int MissingOneOf(BencodedDict& error, const std::vector<std::string>& names);
int ObjectNotFound(BencodedDict& error, std::string_view id);
int NotFoundByKey(BencodedDict& error, std::string_view keyName, std::string_view kind, std::string_view value);
int AlreadyExists(BencodedDict& error, std::string_view kind, std::string_view value);
// 0 when the parameters hold only allowed names and the router's and the
// access check's own ("##METHOD", "##PATH", "token"); else the invalid
// parameter body for the first other name in key order, and 400.
int CheckUnexpectedParameters(BencodedDict& error, const std::vector<std::string>& allowed,
                              const BencodedDict& params);

// Parameter readers' results.
enum ParamResult : int { kParamRead = 0, kParamAbsent = 1, kParamWrongKind = 2, kParamUnparsable = 3 };

int ReadBoolParam(const char* name, const BencodedDict& params, bool* out);
int ReadTextParam(const char* name, const BencodedDict& params, std::string* out);
int ReadInt64Param(const char* name, const BencodedDict& params, int64_t* out);
int ReadUInt64Param(const char* name, const BencodedDict& params, uint64_t* out);
// Lists append element by element and stop at the first bad one, keeping
// what came before it.
int ReadTextListParam(const char* name, const BencodedDict& params, std::vector<std::string>* out);
int ReadInt64ListParam(const char* name, const BencodedDict& params, std::vector<int64_t>* out);
// 0 when absent, a list's length, else 1.
size_t ParamValueCount(const char* name, const BencodedDict& params);
std::optional<std::string> ParamValueAt(const char* name, size_t index, const BencodedDict& params);
// "true" or "false"; any other text is reported and reads as false.
bool StrictBoolText(std::string_view text);

// With an empty keyName the transfer of *key; else the parameter's text as
// a numeric key (any base prefix) or as the hexadecimal share id of a
// transfer, whose key then goes to *key. Null when none. Core thread.
BaseTransfer* FindTransferParam(const BencodedDict& params, const char* keyName, size_t* index, uint64_t* key);

}  // namespace SyncApiCommon
