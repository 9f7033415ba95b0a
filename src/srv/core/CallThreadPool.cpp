/*
 * Keeps the one process-wide CallThreadPool: createInstance makes it on first call, getInstance
 * returns it, and deleteInstance frees it and clears the pointer.
 */
#include "srv/core/CallThreadPool.h"

namespace {
CallThreadPool* g_instance = nullptr;
}

CallThreadPool* CallThreadPool::createInstance() {
    if (!g_instance)
        g_instance = new CallThreadPool();
    return g_instance;
}
CallThreadPool* CallThreadPool::getInstance() { return g_instance; }
void CallThreadPool::deleteInstance() {
    delete g_instance;
    g_instance = nullptr;
}
