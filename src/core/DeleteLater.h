#pragma once

#include <QObject>

#include <memory>

// Owners of channels, connections and listeners release them with deleteLater: such an object
// is often let go from inside one of its own callbacks, where deleting it at once would pull
// the stack from under the running handler.
struct DeleteLater {
    void operator()(QObject *object) const {
        if (object)
            object->deleteLater();
    }
};

template<class T> using LaterPtr = std::unique_ptr<T, DeleteLater>;
