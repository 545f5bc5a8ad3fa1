#pragma once
// What a synchronised folder keeps for the user interface alone and carries
// over a restart: whether the user was already told that changes made in a
// read-only folder are not sent to other agents. Saved in the folder's
// dictionary of sync.dat under "folderExData".
//
// Threads: no lock of its own. The owning folder hands it out; the accessors
// ask the folder whether the access comes from where it should, and only
// report when it does not.

class BencEntity;
class BencodeWriter;

// What the user-interface data asks of the folder that owns it.
class FolderUIDataOwner {
public:
    // True when the flag is reached from somewhere the folder does not expect
    // it to be; the access is reported and carried out all the same.
    virtual bool IsUIDataAccessUnexpected() const = 0;

protected:
    ~FolderUIDataOwner() = default;
};

class FolderUIData {
public:
    // A new folder: the notice was not shown.
    explicit FolderUIData(FolderUIDataOwner* folder);
    // The stored "folderExData" value: shown exactly when its
    // "wasRoChangesNotifShown" is the integer 1.
    FolderUIData(const BencEntity& saved, FolderUIDataOwner* folder);

    // The dictionary of the stored form.
    void Serialize(BencodeWriter& out) const;

    bool GetWasRoChangesNotifShown() const;
    void SetWasRoChangesNotifShown(bool shown);

private:
    bool wasRoChangesNotifShown_ = false;
    // Not owned; null when no folder asks.
    FolderUIDataOwner* folder_;
};
