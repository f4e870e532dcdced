// T-SQL scripts and the driver's texts. The input is a script file's
// content, cut into batches at its GO lines and each batch converted to the
// wide text that the driver is handed; the same bytes are also read as texts
// that a driver gives back (wide text, a time or date, a decimal number).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sql/batches.h"
#include "tools/sql/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::string& batch : velmor::sql::SplitBatches(text))
        if (!velmor::sql::IsBlankBatch(batch)) velmor::ToUTF16(batch);

    std::u16string wide(size / 2, u'\0');
    std::memcpy(wide.data(), data, wide.size() * 2);
    velmor::FromUTF16(wide);
    velmor::sql::NormalizeDateTimeText(text);
    velmor::sql::NormalizeDecimalText(text);
    return 0;
}
