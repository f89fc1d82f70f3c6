#include "patcher/net/transfer_types.h"

TransferTypes::ResumeAnswer TransferTypes::answer(const Resume& resume, const Response& response) {
    const qint64 expectedStart = resume.requested() ? resume.from : 0;
    if (response.status == 206 && response.rangeStart != expectedStart)
        return {ResumeAnswer::Refuse, QStringLiteral("the server sent a range from byte %1, not from byte %2")
                                          .arg(response.rangeStart)
                                          .arg(expectedStart)};
    if (resume.requested() && response.status != 206) return {ResumeAnswer::Restart, {}};
    return {};
}

bool TransferTypes::keepsPart(const Result& result, bool accepted, const QByteArray& validator) {
    return !result.ok && !result.interrupted && accepted && !validator.isEmpty();
}
