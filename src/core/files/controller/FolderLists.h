#pragma once
// A folder's ignore and stream lists: their set-up, their state in the
// stored record, the console's ignore patterns, the Streams folder, and the
// walks that apply a changed list to every entry of the tree. It owns the two
// lists and the console's last request; the controller is the lists'
// listener and hands their changes here. It reads the controller's settings,
// share context, paths and tasks, and sets the entries' ignored state
// through it.
//
// Threads: the core thread with the core lock held, except where stated:
// UpdateIgnoreListMC and ApplyConsoleIgnoreText take the core lock
// themselves, and RefreshListFeeds runs on any thread (each list locks
// itself).

#include <memory>
#include <string>

#include "util/threads/CoTask.h"

class BencodeWriter;
class BencodedDict;
class PatternList;
class StreamWhiteList;
class SyncFilesController;
class SyncIgnoreList;

class FolderLists {
public:
    explicit FolderLists(SyncFilesController& fc);
    ~FolderLists();
    FolderLists(const FolderLists&) = delete;
    FolderLists& operator=(const FolderLists&) = delete;

    // Null before the folder has them.
    SyncIgnoreList* GetIgnoreList() const { return ignoreList_.get(); }
    StreamWhiteList* GetStreamList() const { return streamList_.get(); }

    // Both lists new and empty, heard by the controller; transferPatterns,
    // when given, feed the ignore list (a restored folder takes its list
    // from its record instead).
    void Create(const std::string* transferPatterns);
    // The lists at start-up. A new folder sets them up; a restored one first
    // restores "file_ignore_list" / "stream_white_list" from the stored
    // dictionary, putting an empty dictionary in place of a missing or
    // mistyped one. The controller hears a list only from the end of these
    // on, so set-up changes schedule nothing.
    void InitIgnoreList();
    void LoadIgnoreList(BencodedDict& dict);
    // Without defaults neither the built-in patterns nor the IgnoreList file;
    // no file for a folder without a path or on cloud storage.
    void InitIgnoreListDefaults(bool ignoreDefaults);
    void InitStreamWhiteListFile();
    void LoadStreamWhiteList(BencodedDict& dict);
    // The key and the list's stored state, inside the open "fc" dictionary.
    void WriteIgnoreListState(BencodeWriter& out) const;
    void WriteStreamWhiteListState(BencodeWriter& out) const;
    // Any thread: the console's ignore patterns, applied on the core thread.
    // The same text as last asked for queues nothing.
    void UpdateIgnoreListMC(const std::string& patterns);
    // Creates the "Streams" folder in the preferences folder once; a failure
    // is logged and the next call tries again.
    void InitStreamsStorage();
    // The two re-apply tasks, into the controller's tasks (made by InitTasks).
    void CreateTasks();
    // A list told its listener it changed: its re-apply task is scheduled,
    // from a thread without the core lock by way of the core thread.
    void OnPatternListUpdated(PatternList* list);
    // Re-reads both lists' feeds unless they were rebuilt moments ago; any
    // thread (each list locks itself).
    void RefreshListFeeds();

private:
    // The ignore list's re-apply task, else the stream list's; core lock held.
    void ScheduleReapply(bool ignore);
    // The console's patterns last asked for into the list; whether it
    // changed. Takes the core lock.
    bool ApplyConsoleIgnoreText();
    // The task bodies: every entry of the tree matched again, children
    // before their folder, yielding to the core thread as they go.
    CoTask::LazyTask UpdateIgnoreList(CoUtil::Scheduler& scheduler);
    CoTask::LazyTask UpdateStreamWhiteList(CoUtil::Scheduler& scheduler);
    // Logs the list's patterns between two rule lines.
    void DumpPatternList(const PatternList& list) const;

    SyncFilesController& fc_;
    std::unique_ptr<SyncIgnoreList> ignoreList_;
    // The console's ignore patterns last asked for (core lock). The list
    // takes them when asked and again whenever it is set up or loaded, so a
    // request made before the list was ready is never lost.
    std::string consoleIgnoreText_;
    bool consoleIgnoreAsked_ = false;
    std::unique_ptr<StreamWhiteList> streamList_;
    bool streamsFolderReady_ = false;
};
