// The receiver's command line: arguments of any bytes, separated by NUL in the input. Every
// line is read as one of its four actions; a usage error always says what is wrong.
#include "CommandLine.h"
#include "FakeDefaults.h"
#include "L10n.h"

#include <QByteArray>
#include <QStringList>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FakeDefaults defaults;
    L10n::setDefaults(&defaults);
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    QStringList arguments;
    if (!input.isEmpty())
        for (const QByteArray &argument : input.split('\0'))
            arguments.append(QString::fromUtf8(argument));
    const CommandLine line = CommandLine::parse(arguments);
    if (line.action == CommandLine::Action::usageError && line.error.isEmpty())
        std::abort();
    if (line.action != CommandLine::Action::usageError && !line.error.isEmpty())
        std::abort();
    L10n::setDefaults(nullptr);
    return 0;
}
