#pragma once
// The line between the agent and its window host, the program that shows
// the agent's page windows with WebKitGTK (gui/linux/window-host/). The agent
// starts it with one end of a socket pair as descriptor kLinkDescriptor; each
// message is a bencoded dictionary (util/posix/MessageStream.h) whose "op"
// names it. Every message about a window carries the window's id as "w";
// a question carries a number "n" that its answer repeats.
//
// Window host to agent:
//   hello    titlebar: height of the title bar it puts above each page
//   navigate w n url                 the answer is "policy"
//   message  w n handler url body    body: the message as JSON; answer "reply"
//   scheme   w n url                 a page of a registered scheme; "answer"
//   frame    w x y width height      the window moved or changed its size
//   closing  w                       the user closes the window; the agent
//                                    answers "destroy" when it let go
//   log      text                    a line for the agent's log
//
// Agent to window host:
//   open     w x y width height minwidth minheight maxwidth maxheight center
//            topmost title devtools storage schemes handlers url show
//            (maxwidth -1: no maximum; schemes and handlers are lists of names)
//   frame    w x y width height      sizes w minwidth minheight maxwidth maxheight
//   center   w      topmost w on     title w text      show w
//   devtools w on   load w url       eval w script
//   call     w script names values   the script runs as the body of an
//            asynchronous function whose parameters are names, each given
//            the value of its JSON text in values
//   policy   w n allow               reply w n [json]: none without json
//   answer   w n status headers data  or  w n error: a failed load
//            (headers: a list of [name, value] lists)
//   destroy  w
//
// Window ids and question numbers are the sender's; nobody reuses one.

#include <cstdint>

namespace WindowHostProtocol {

// The window host's descriptor of the line.
constexpr int kLinkDescriptor = 3;
// The window host's program, beside the agent's.
constexpr const char* kProgramName = "quorbel-window-host";
// Its argument for the configuration dialog instead of windows: then
// "--config-dialog <sync.conf path> <help address>"; exit status 0 when the
// user supplied a configuration, kDialogCancelled when not.
constexpr const char* kConfigDialogOption = "--config-dialog";
constexpr int kDialogCancelled = 1;

// Names of messages.
constexpr const char* kOp = "op";
constexpr const char* kHello = "hello";
constexpr const char* kNavigate = "navigate";
constexpr const char* kMessage = "message";
constexpr const char* kScheme = "scheme";
constexpr const char* kFrame = "frame";
constexpr const char* kClosing = "closing";
constexpr const char* kLog = "log";
constexpr const char* kOpen = "open";
constexpr const char* kSizes = "sizes";
constexpr const char* kCenter = "center";
constexpr const char* kTopmost = "topmost";
constexpr const char* kTitle = "title";
constexpr const char* kShow = "show";
constexpr const char* kDevtools = "devtools";
constexpr const char* kLoad = "load";
constexpr const char* kEval = "eval";
constexpr const char* kCall = "call";
constexpr const char* kPolicy = "policy";
constexpr const char* kReply = "reply";
constexpr const char* kAnswer = "answer";
constexpr const char* kDestroy = "destroy";

// Keys.
constexpr const char* kWindow = "w";
constexpr const char* kNumber = "n";
constexpr const char* kUrl = "url";
constexpr const char* kText = "text";
constexpr const char* kOn = "on";
constexpr const char* kX = "x";
constexpr const char* kY = "y";
constexpr const char* kWidth = "width";
constexpr const char* kHeight = "height";
constexpr const char* kMinWidth = "minwidth";
constexpr const char* kMinHeight = "minheight";
constexpr const char* kMaxWidth = "maxwidth";
constexpr const char* kMaxHeight = "maxheight";
constexpr const char* kTitleBar = "titlebar";
constexpr const char* kStorage = "storage";
constexpr const char* kSchemes = "schemes";
constexpr const char* kHandlers = "handlers";
constexpr const char* kHandler = "handler";
constexpr const char* kBody = "body";
constexpr const char* kScript = "script";
constexpr const char* kNames = "names";
constexpr const char* kValues = "values";
constexpr const char* kAllow = "allow";
constexpr const char* kJson = "json";
constexpr const char* kStatus = "status";
constexpr const char* kHeaders = "headers";
constexpr const char* kData = "data";
constexpr const char* kError = "error";

}  // namespace WindowHostProtocol
