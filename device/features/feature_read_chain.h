#pragma once

#include <any>
#include <atomic>
#include <concepts>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "device/api_worker.h"
#include "device/hid_serial_device.h"
#include "protocol/protocol_handler.h"
#include "protocol/report.h"

namespace kelvad::device::library::detail::device::features {

template <typename T>
using SharedPromise = std::shared_ptr<std::promise<T>>;
using CodePromise = SharedPromise<kelvad_error_code>;

namespace chain_detail {

// Kept as the promise's deleter, so that the holder that lets go of it last
// answers a caller nobody answered: a task a stopped worker drops unrun, a
// result callback an engine discards. Waiting callers never see a broken
// promise.
template <typename T>
struct AnswerWhenDropped {
    explicit AnswerWhenDropped(T dropped) : dropped(dropped) {}
    // Copied only into the new promise's control block, before anyone answers.
    AnswerWhenDropped(const AnswerWhenDropped& other) : dropped(other.dropped) {}

    void operator()(std::promise<T>* promise) const {
        if (!answered.exchange(true)) {
            try {
                promise->set_value(dropped);
            } catch (const std::future_error&) {
            }
        }
        delete promise;
    }

    T dropped;
    mutable std::atomic<bool> answered{false};
};

// The type a result taker wants the payload as: its first parameter's.
template <typename F>
struct TakenPayload : TakenPayload<decltype(&F::operator())> {};
template <typename C, typename R, typename A, typename... Rest>
struct TakenPayload<R (C::*)(A, Rest...) const> {
    using type = std::remove_cvref_t<A>;
};
template <typename C, typename R, typename A, typename... Rest>
struct TakenPayload<R (C::*)(A, Rest...)> {
    using type = std::remove_cvref_t<A>;
};

}  // namespace chain_detail

// Whether the device's session offers report R: registered under R's name as
// an R, and listed by the reader.
template <typename R>
bool registeredAndSupported(HidSerialDevice& device) {
    R* report = device.protocolHandler().requestHandler().template getReport<R>();
    return report != nullptr && report->isSupported();
}

// A promise answered exactly once: by the first fulfil(), or with `dropped`
// when its last holder goes without having answered it.
template <typename T>
SharedPromise<T> makePromise(T dropped) {
    return SharedPromise<T>(new std::promise<T>(), chain_detail::AnswerWhenDropped<T>(dropped));
}

// The first answer wins; a later one (a fault of the chain that gives it) is
// dropped rather than thrown into a device thread.
template <typename T>
void fulfil(const SharedPromise<T>& promise, T value) {
    auto* guard = std::get_deleter<chain_detail::AnswerWhenDropped<T>>(promise);
    if (guard != nullptr && guard->answered.exchange(true)) return;
    try {
        promise->set_value(value);
    } catch (const std::future_error&) {
    }
}

template <typename T>
std::future<T> answered(T value) {
    std::promise<T> promise;
    promise.set_value(value);
    return promise.get_future();
}

// One operation of a feature, built as its pre-checks followed by one task on
// the device's task thread. The pre-checks run on the caller's thread in the
// order they are added; each is asked only while every earlier one passed, and
// the first that fails is the answer, ready at once. Otherwise the task runs
// with the operation's promise, which answers the caller exactly once: `broken`
// when the task throws, when a result callback throws or gets a payload of
// another type, and when the task or the callback is dropped unrun.
template <typename T = kelvad_error_code>
class ReadChain {
public:
    using Promise = SharedPromise<T>;
    using ReturnCode = kvd::devices::kelvad::hid::report::Report::ReturnCode;
    using ResponseCallback = kvd::devices::kelvad::hid::report::ResponseCallback;
    using MapCode = kelvad_error_code (*)(ReturnCode);

    ReadChain(HidSerialDevice& device, T broken) : device_(&device), broken_(broken) {}
    explicit ReadChain(HidSerialDevice& device)
        requires std::same_as<T, kelvad_error_code>
        : ReadChain(device, UNKNOWN_ERROR) {}

    // `test` is a bool or a callable that gives one.
    template <typename Test>
    ReadChain& require(Test&& test, T failure) {
        if (!answer_ && !passes(test)) answer_ = failure;
        return *this;
    }

    // The device is open, else DEVICE_CLOSED.
    ReadChain& requireOpen()
        requires std::same_as<T, kelvad_error_code>
    {
        return require([this] { return device_->isOpen(); }, DEVICE_CLOSED);
    }

    // The reader offers the operation, else UNSUPPORTED_OPERATION. A reader
    // whose line is down while its capability list is emptied for a reconnect
    // (or stays so after one failed) is not known to lack anything: it passes
    // here, and its closed line answers later, as for a reader that was
    // unplugged.
    template <typename Supported>
    ReadChain& requireSupported(Supported&& supported)
        requires std::same_as<T, kelvad_error_code>
    {
        return require([&] { return passes(supported) || (!device_->isOpen() && !device_->capabilitiesKnown()); },
                       UNSUPPORTED_OPERATION);
    }

    // The checks of most reads, in the order every feature keeps: support
    // (UNSUPPORTED_OPERATION), the caller's output (INVALID_ARGUMENT), the
    // device open (DEVICE_CLOSED).
    template <typename Supported, typename OutputValid>
    ReadChain& requireSupportOutputOpen(Supported&& supported, OutputValid&& outputValid)
        requires std::same_as<T, kelvad_error_code>
    {
        requireSupported(std::forward<Supported>(supported));
        require(std::forward<OutputValid>(outputValid), INVALID_ARGUMENT);
        return requireOpen();
    }

    // A check that may answer anything: the answer, or nothing to go on.
    template <typename Decide>
    ReadChain& check(Decide&& decide) {
        if (!answer_) answer_ = decide();
        return *this;
    }

    // Runs only while every earlier check passed.
    template <typename Action>
    ReadChain& then(Action&& action) {
        if (!answer_) action();
        return *this;
    }

    // Posts task(promise); the task answers the promise or hands it on.
    template <typename Task>
    std::future<T> post(Task task) {
        if (answer_) return answered(*answer_);
        Promise promise = makePromise(broken_);
        std::future<T> future = promise->get_future();
        device_->apiWorker().post([promise, task = std::move(task), broken = broken_]() mutable {
            try {
                task(promise);
            } catch (...) {
                fulfil(promise, broken);
            }
        });
        return future;
    }

    // Posts one step() on the promise of this operation.
    template <typename R, typename Send, typename Take, typename Fail = MapCode>
    std::future<T> request(Send send, Take take, Fail fail = &errorCodeFromReturnCode) {
        return post([device = device_, broken = broken_, send = std::move(send), take = std::move(take),
                     fail = std::move(fail)](const Promise& promise) {
            step<R>(*device, promise, broken, send, take, fail);
        });
    }

    // request() through the report's plain read, R::sendRead(callback).
    template <typename R, typename Take, typename Fail = MapCode>
    std::future<T> read(Take take, Fail fail = &errorCodeFromReturnCode) {
        return request<R>(plainRead<R>, std::move(take), std::move(fail));
    }

    // One report exchange answering `promise`, run on the task thread or, as
    // the next step of a chain, from a result callback. Looks report R up (by
    // its interface name and class) and sends through send(R&, callback). The
    // callback answers a failure code with fail(code) and success with
    // take(payload), the payload taken out as the type of take's parameter
    // (`std::any` takes it as it came). A take that returns nothing answers
    // NO_ERROR; one that also accepts the promise answers it itself or hands
    // it on to the next step. A report gone from the registry since the
    // pre-checks answers as one the device does not support.
    template <typename R, typename Send, typename Take, typename Fail = MapCode>
    static void step(HidSerialDevice& device, const Promise& promise, T broken, const Send& send, Take take,
                     Fail fail = &errorCodeFromReturnCode) {
        static_assert(std::is_same_v<std::invoke_result_t<Fail&, ReturnCode>, T>, "fail answers the promise's type");
        ResponseCallback done = resultCallback(promise, broken, std::move(take), std::move(fail));
        R* report = device.protocolHandler().requestHandler().template getReport<R>();
        if (report == nullptr) return done(ReturnCode::NotSupported, {}, 0);
        send(*report, std::move(done));
    }

private:
    // `test` is a bool or a callable that gives one.
    template <typename Test>
    static bool passes(Test&& test) {
        if constexpr (std::is_invocable_v<Test>) {
            return static_cast<bool>(test());
        } else {
            return static_cast<bool>(test);
        }
    }

    template <typename R>
    static void plainRead(R& report, ResponseCallback&& done) {
        report.sendRead(std::move(done));
    }

    template <typename Take, typename Fail>
    static ResponseCallback resultCallback(const Promise& promise, T broken, Take take, Fail fail) {
        using Payload = typename chain_detail::TakenPayload<Take>::type;
        return [promise, broken, take, fail](ReturnCode code, const std::any& payload, unsigned int) mutable {
            try {
                if (code != ReturnCode::Ok) return fulfil(promise, fail(code));
                if constexpr (std::is_same_v<Payload, std::any>) {
                    give(promise, take, payload);
                } else {
                    const auto* typed = std::any_cast<Payload>(&payload);
                    if (typed == nullptr) return fulfil(promise, broken);
                    give(promise, take, *typed);
                }
            } catch (...) {
                fulfil(promise, broken);
            }
        };
    }

    template <typename Take, typename Payload>
    static void give(const Promise& promise, Take& take, const Payload& payload) {
        if constexpr (std::is_invocable_v<Take&, const Payload&, const Promise&>) {
            take(payload, promise);
        } else if constexpr (std::is_void_v<std::invoke_result_t<Take&, const Payload&>>) {
            take(payload);
            fulfil(promise, NO_ERROR);
        } else {
            static_assert(std::is_same_v<std::invoke_result_t<Take&, const Payload&>, T>,
                          "take answers the promise's type");
            fulfil(promise, take(payload));
        }
    }

    HidSerialDevice* device_;
    T broken_;
    std::optional<T> answer_;  // the first failed check's
};

}  // namespace kelvad::device::library::detail::device::features
