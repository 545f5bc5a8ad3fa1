#pragma once
// What "getFilesFromError" and "exportFilesFromError" share: the folder
// warning the request names, when it is of a kind that lists files, and the
// CSV form of a files list.

#include <memory>
#include <string>

#include "jqv/MCActionsHandler.h"
#include "util/memory/ByteVector.h"

class BaseTransfer;
class BaseTransferError;
class BencodedDict;

// The entry "errorId" of the folder "id" and its folder, found on "mt";
// null after the refusal reply.
std::shared_ptr<BaseTransferError> FindFilesListError(MCActionsHandler& handler, const std::string& token,
                                                      const BencodedDict& request, BaseTransfer** transfer);

// A cell as RFC 4180 writes it: quoted, with its quotes doubled, when it
// holds ",", '"', CR or LF.
std::string QuoteCsvCell(const std::string& text);

// The CSV of a files list's "files": the header from the first element's
// keys, one row per element, lines joined by LF. Every cell is written, an
// empty one too. Empty when no line could be made.
ByteVector FilesListToCsv(const BencodedList& files);
