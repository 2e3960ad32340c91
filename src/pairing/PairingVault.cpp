/*
 * Keeps one item of the secret store and the records in memory in step. Construction reads the
 * item or creates it, and save() encodes, writes and only then adopts new records. Store and
 * random failures become VaultError, whose operation selects the message. makeToken() stores
 * nothing: the caller has to put the token into a record and save it.
 */
#include "PairingVault.h"

#include "L10n.h"
#include "SecureRandom.h"

#include <QByteArray>

using namespace Qt::StringLiterals;

namespace {

QString accountFor(PairingVault::Role role) {
    return role == PairingVault::Role::receiver ? u"receiver"_s : u"sender"_s;
}

} // namespace

QString PairingVault::VaultError::localizedDescription() const {
    const QString status = QString::number(m_status);
    // A failed makeToken() passes neither problem nor operation, so it gets this general text.
    if (m_problem.isEmpty() || m_operation == Operation::other)
        return L10n::text(u"无法访问设备钥匙串（%@），请解锁设备后重新打开 App。"_s, {status});
    return m_operation == Operation::save
               ? L10n::text(u"无法保存配对记录：%@（%@）"_s, {m_problem, status})
               : L10n::text(u"无法读取配对记录：%@（%@）"_s, {m_problem, status});
}

PairingVault::PairingVault(Role role, SecretStore &store, SecureRandom &random)
    : m_query{service, accountFor(role)}
    , m_store(store)
    , m_random(random) {
    std::optional<QByteArray> data;
    const std::int32_t status = m_store.copyMatching(m_query, &data);
    // Only a missing item leads to a new identity. Any other failure throws below, so an item that
    // could not be read is not overwritten.
    if (status == SecretStatus::itemNotFound) {
        m_records = PairingRecords::makeNew();
        save(m_records);
        return;
    }
    if (status != SecretStatus::success || !data)
        throw VaultError(status, m_store.lastProblem(), VaultError::Operation::read);
    // A failed decode throws before anything is written: the stored item stays as it is.
    m_records = PairingRecords::decode(*data);
}

void PairingVault::save(const PairingRecords &records) {
    // Encoding comes first, so a JsonError leaves the store untouched.
    const QByteArray json = records.encode();
    std::int32_t status = m_store.update(m_query, json);
    if (status == SecretStatus::itemNotFound) {
        // Removed from outside since it was loaded: create it again.
        status =
            m_store.add(m_query, json, SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly);
    }
    if (status != SecretStatus::success)
        throw VaultError(status, m_store.lastProblem(), VaultError::Operation::save);
    m_records = records;
}

QString PairingVault::makeToken() {
    // 32 bytes are ten groups of three plus two left over: 40 characters, then four more ending in
    // one "=".
    QByteArray bytes(32, '\0');
    const std::int32_t status = m_random.fill(bytes.data(), bytes.size());
    if (status != 0)
        throw VaultError(status);
    const QString token = QString::fromLatin1(bytes.toBase64());
    bytes.fill('\0');
    return token;
}
