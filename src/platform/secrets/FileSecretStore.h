#pragma once

#include "SecretStore.h"

#include <QString>

// The secret store for machines without a Secret Service: one file per (service, account) in a
// folder of the user's own. The file holds exactly the item's data, is written atomically and
// kept at mode 0600 in a folder of mode 0700 (created if missing). A file or folder that is not
// the user's own, that group or others may read or write, or that is a symbolic link is refused
// with otherFailure; that and every other failure (a full disk, a file too large) leave a
// one-line reason on standard error and in lastProblem() (never the content).
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(QString folder);

    const QString &folder() const { return m_folder; }
    // The file that holds the item of query; empty when the names cannot make a file name.
    QString filePath(const Query &query) const;
    // Why the last call was refused or failed (the file and the cause); empty after a
    // successful call.
    QString lastProblem() const override { return m_lastProblem; }

    // For tests: writes stop after the temporary file is complete and synced, before it
    // replaces the old file, as a crash at that moment would leave them.
    void setStopBeforeRenameForTesting(bool stop) { m_stopBeforeRename = stop; }

    std::int32_t copyMatching(const Query &query, std::optional<QByteArray> *data) override;
    std::int32_t update(const Query &query, const QByteArray &data) override;
    std::int32_t add(const Query &query, const QByteArray &data,
                     Accessibility accessibility) override;

private:
    enum class Existing { required, forbidden };
    std::int32_t openFolder(bool create, int *fd);
    std::int32_t write(const Query &query, const QByteArray &data, Existing existing);
    std::int32_t refuse(const QString &path, const QString &why);
    std::int32_t fail(const QString &path, int error);

    QString m_folder;
    QString m_lastProblem;
    bool m_stopBeforeRename = false;
};
