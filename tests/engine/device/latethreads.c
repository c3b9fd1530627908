/* Preloaded into a test program: every thread starts running 3 s after it was
 * created, as on a machine too loaded to schedule it sooner. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

struct late
{
    void* (*function)(void*);
    void* arg;
};

static void* startLate(void* p)
{
    struct late start = *(struct late*)p;
    free(p);
    usleep(3000000);
    return start.function(start.arg);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*), void* arg)
{
    static int (*create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    if (create == NULL) create = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
    struct late* start = malloc(sizeof *start);
    if (start == NULL) return create(thread, attributes, function, arg);
    start->function = function;
    start->arg = arg;
    const int error = create(thread, attributes, startLate, start);
    if (error != 0) free(start);
    return error;
}
