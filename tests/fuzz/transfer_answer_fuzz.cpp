// Invariant: a response is appended to a part only when it continues it from the byte asked for,
// replaces it only when a part was asked for and not given, and a part is kept only when bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "patcher/net/transfer_types.h"

// The response as the transfer hands it over (its status, length, Content-Range start and
// validator); the header parsing itself runs inside libcurl's callbacks and needs a socket.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    TransferTypes::Resume resume;
    resume.from = in.ConsumeIntegralInRange<qint64>(-2, 1LL << 40);
    resume.validator = QByteArray::fromStdString(in.ConsumeRandomLengthString(64));
    TransferTypes::Response response;
    static const long statuses[] = {200, 204, 206, 416, 0, 299, 301};
    response.status =
        in.ConsumeBool() ? in.PickValueInArray(statuses) : in.ConsumeIntegralInRange<long>(-1, 1000);
    response.contentLength = in.ConsumeIntegralInRange<qint64>(-1, 1LL << 40);
    response.rangeStart = in.ConsumeBool() ? resume.from : in.ConsumeIntegralInRange<qint64>(-1, 1LL << 40);
    response.validator = QByteArray::fromStdString(in.ConsumeRandomLengthString(64));

    const TransferTypes::ResumeAnswer a = TransferTypes::answer(resume, response);
    const qint64 expected = resume.requested() ? resume.from : 0;
    switch (a.kind) {
        case TransferTypes::ResumeAnswer::Append:
            if (response.status == 206 && response.rangeStart != expected) std::abort();
            if (resume.requested() && response.status != 206) std::abort();
            break;
        case TransferTypes::ResumeAnswer::Restart:
            if (!resume.requested() || response.status == 206) std::abort();
            break;
        case TransferTypes::ResumeAnswer::Refuse:
            if (response.status != 206 || response.rangeStart == expected || a.refusal.isEmpty())
                std::abort();
            break;
    }

    TransferTypes::Result result;
    result.ok = in.ConsumeBool();
    result.interrupted = in.ConsumeBool();
    const bool accepted = in.ConsumeBool();
    if (TransferTypes::keepsPart(result, accepted, response.validator) &&
        (result.ok || result.interrupted || !accepted || response.validator.isEmpty()))
        std::abort();
    return 0;
}
