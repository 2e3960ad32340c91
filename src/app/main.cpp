#include "L10n.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream(stdout) << AppVersion::text() << Qt::endl;
    return 0;
}
