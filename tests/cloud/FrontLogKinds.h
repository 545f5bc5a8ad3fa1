#pragma once
// The cloud front's log lines ("<method> <target> <status>") in short, as
// the handle tests of the S3-shaped stores count requests: "PUT part 3 200",
// "POST initiate 200", "GET list parts 200", "DELETE abort 204",
// "POST complete 200", "PUT object 200", "HEAD object 404".

#include <string>
#include <vector>

namespace testsupport {

inline std::string FrontKind(const std::string& line) {
    const size_t space = line.find(' ');
    const size_t last = line.rfind(' ');
    const std::string method = line.substr(0, space);
    const std::string target = line.substr(space + 1, last - space - 1);
    const std::string status = line.substr(last + 1);
    std::string what = "object";
    const size_t part = target.find("partNumber=");
    if (part != std::string::npos) {
        what = "part " + target.substr(part + 11, target.find('&', part) - part - 11);
    } else if (target.find("?uploads") != std::string::npos) {
        what = "initiate";
    } else if (target.find("uploadId=") != std::string::npos) {
        what = method == "GET" ? "list parts" : method == "DELETE" ? "abort" : "complete";
    }
    return method + " " + what + " " + status;
}

inline std::vector<std::string> FrontKinds(const std::vector<std::string>& lines) {
    std::vector<std::string> kinds;
    for (const std::string& line : lines) kinds.push_back(FrontKind(line));
    return kinds;
}

}  // namespace testsupport
