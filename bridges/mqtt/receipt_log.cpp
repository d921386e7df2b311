/*
 * Recognises libmosquitto's PUBREC debug line by checking the fixed text just before the trailing
 * digits and the fixed prefix at the start, then parsing those digits.
 */
#include "receipt_log.h"

#include <cstring>

int receiptMidOfLog(const char* line)
{
    if (line == nullptr)
        return 0;
    // The client ID may hold any text, so the line is read from its end:
    // " received PUBREC (Mid: " digits ")".
    static const char kHead[] = "Client ";
    static const char kMiddle[] = " received PUBREC (Mid: ";
    const size_t headSize = sizeof kHead - 1, middleSize = sizeof kMiddle - 1;
    const size_t size = std::strlen(line);
    if (size < headSize + middleSize + 2 || line[size - 1] != ')')
        return 0;
    size_t digits = size - 1;
    while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9')
        --digits;
    const size_t count = size - 1 - digits;
    // At most five digits keep the value below 100000, so the int cannot overflow, and the digits
    // must leave room for both fixed texts before them.
    if (count == 0 || count > 5 || digits < headSize + middleSize)
        return 0;
    if (std::memcmp(line + digits - middleSize, kMiddle, middleSize) != 0
        || std::memcmp(line, kHead, headSize) != 0)
        return 0;
    int mid = 0;
    for (size_t i = digits; i < size - 1; ++i)
        mid = mid * 10 + (line[i] - '0');
    return mid >= 1 && mid <= 65535 ? mid : 0;
}
