/*
 * Entry point of the command-line tool: parses the arguments into one of several outcomes, answers
 * usage errors, help and version itself, and hands a real request to Sender, whose result is the
 * exit code. Results go to stdout and complaints to stderr, so that output can be piped.
 */
#include "L10n.h"
#include "SendRequest.h"
#include "Sender.h"

#include <QCoreApplication>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

void printLine(std::FILE *stream, const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fputc('\n', stream);
    // Flushed per line, so a reader on a pipe sees each result as it comes.
    std::fflush(stream);
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    // The receiver's settings: the same interface language.
    QCoreApplication::setOrganizationName(u"lanternpost"_s);
    QCoreApplication::setApplicationName(u"quillcast"_s);
    QCoreApplication::setApplicationVersion(AppVersion::text());

    const ParsedCommandLine parsed = parseCommandLine(QCoreApplication::arguments());
    if (const auto *usage = std::get_if<UsageError>(&parsed)) {
        printLine(stderr, usage->text);
        printLine(stderr, L10n::terminalText(u"用法见 quillcast-send --help"_s));
        return SendRequest::usageError;
    }
    if (const auto *help = std::get_if<ShowHelp>(&parsed)) {
        printLine(stdout, help->text.trimmed());
        return SendRequest::allSucceeded;
    }
    if (std::holds_alternative<ShowVersion>(parsed)) {
        printLine(stdout, u"quillcast-send "_s + AppVersion::text());
        return SendRequest::allSucceeded;
    }
    // The earlier branches have returned, so a SendRequest is what remains; std::get throws if the
    // variant holds another type.
    Sender sender(
        std::get<SendRequest>(parsed), [](const QString &line) { printLine(stdout, line); },
        [](const QString &line) { printLine(stderr, line); });
    return sender.run();
}
