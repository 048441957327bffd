#pragma once

// Work off the GUI thread and the way back to it.
//
//   runInBackground(work)  short blocking work (a store read or write, a file copy, a load of
//                          a few seconds) on the small shared pool of max(4, cores) threads;
//   runOnOwnThread(work)   long work (a download, a render, an install, a keyring call) on a
//                          thread of its own, so that it never holds a thread short work needs;
//   continueOn(future, context, f)
//                          f with the result on context's thread, always as a queued call, also
//                          when the future has already finished: f never runs inside
//                          continueOn(). Dropped when context is gone first; the returned future
//                          is then cancelled.
//   continueOn(future, context, f, cancelled)
//                          the same, and cancelled() on context's thread when the future ends
//                          without a result (cancelled, or its producer went away), so that
//                          state set for the wait is always reset.
//
// Qt's own future.then(context, f) runs f inside then() when the future is already done, which
// re-enters the caller; use continueOn instead.

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vm {

// The one pool that runs short blocking work off the GUI thread.
QThreadPool *backgroundPool();
// The pool of long work: as many threads as there are jobs.
QThreadPool *longWorkPool();

template <typename Function> auto runInBackground(Function &&work)
{
    return QtConcurrent::run(backgroundPool(), std::forward<Function>(work));
}

template <typename Function> auto runOnOwnThread(Function &&work)
{
    return QtConcurrent::run(longWorkPool(), std::forward<Function>(work));
}

namespace detail {

template <typename T, typename Function> auto continuationResult()
{
    if constexpr (std::is_void_v<T>)
        return std::type_identity<std::invoke_result_t<Function>>{};
    else
        return std::type_identity<std::invoke_result_t<Function, T>>{};
}

} // namespace detail

// Call on context's thread.
template <typename T, typename Function>
auto continueOn(const QFuture<T> &future, QObject *context, Function &&function,
                std::function<void()> cancelled = {})
{
    using R = typename decltype(detail::continuationResult<T, std::decay_t<Function>>())::type;
    Q_ASSERT(context && context->thread() == QThread::currentThread());
    // The watcher reports a finished future through a posted event, never inside setFuture(),
    // and goes with the context, taking the promise with it: its destructor cancels the future.
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> continued = promise->future();
    promise->start();
    auto *watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, promise, function = std::forward<Function>(function),
                      cancelled = std::move(cancelled)]() mutable {
                         watcher->deleteLater();
                         const QFuture<T> done = watcher->future();
                         if (done.isCanceled() || (!std::is_void_v<T> && done.resultCount() == 0)) {
                             promise->future().cancel();
                             promise->finish();
                             if (cancelled)
                                 cancelled();
                             return;
                         }
                         if constexpr (std::is_void_v<T> && std::is_void_v<R>)
                             function();
                         else if constexpr (std::is_void_v<T>)
                             promise->addResult(function());
                         else if constexpr (std::is_void_v<R>)
                             function(done.result());
                         else
                             promise->addResult(function(done.result()));
                         promise->finish();
                     });
    watcher->setFuture(future);
    return continued;
}

} // namespace vm
