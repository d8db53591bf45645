<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>Save bin files</source>
        <translation>保存差分包</translation>
    </message>
    <message>
        <source>file(*.diff)</source>
        <translation>差分包文件(*.diff)</translation>
    </message>
    <message>
        <source>file(*.bin)</source>
        <translation>固件文件(*.bin)</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>Read fail,please check the path!</source>
        <translation>读取失败，请检查路径！</translation>
    </message>
    <message>
        <source>Select New Code</source>
        <translation>选择新固件</translation>
    </message>
    <message>
        <source>Select Old Code</source>
        <translation>选择旧固件</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>Choose the new image first (&quot;Input new code&quot;).</source>
        <translation>请先选择新固件（“导入新固件”）。</translation>
    </message>
    <message>
        <source>Choose the old image first (&quot;Input old code&quot;).</source>
        <translation>请先选择旧固件（“导入旧固件”）。</translation>
    </message>
    <message>
        <source>The new image &quot;%1&quot; could not be read when it was chosen, so its CRC and length are not known. Choose the new image again.</source>
        <translation>选择新固件“%1”时未能读取，其 CRC 和长度未知。请重新选择新固件。</translation>
    </message>
    <message>
        <source>Reading the new image: %1 of %2 MiB</source>
        <translation>正在读取新固件：%1 / %2 MiB</translation>
    </message>
    <message>
        <source>Reading the old image: %1 of %2 MiB</source>
        <translation>正在读取旧固件：%1 / %2 MiB</translation>
    </message>
    <message>
        <source>Drop one image file: the new image on &quot;%1&quot; or its path field, the old image on &quot;%2&quot; or its path field.</source>
        <translation>请每次拖入一个固件文件：新固件拖到“%1”或其路径框，旧固件拖到“%2”或其路径框。</translation>
    </message>
    <message>
        <source>An image is being read. Wait until it is done.</source>
        <translation>正在读取固件，请等待读取完成。</translation>
    </message>
    <message>
        <source>A package is being built. Wait until it is done.</source>
        <translation>正在生成差分包，请等待生成完成。</translation>
    </message>
    <message>
        <source>%1 files were dropped at once.</source>
        <translation>一次拖入了 %1 个文件。</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not a file on this computer.</source>
        <translation>“%1”不是本机上的文件。</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is a folder.</source>
        <translation>“%1”是文件夹。</translation>
    </message>
    <message>
        <source>block %1 of %2</source>
        <translation>第 %1 块，共 %2 块</translation>
    </message>
    <message>
        <source>Writing the package</source>
        <translation>正在写入差分包</translation>
    </message>
    <message>
        <source>Reading the package back and checking it</source>
        <translation>正在读回并校验差分包</translation>
    </message>
    <message>
        <source>Putting the package in place</source>
        <translation>正在将差分包放到目标位置</translation>
    </message>
    <message>
        <source>The run failed after %1 s (the message says why); no package was written.</source>
        <translation>运行 %1 秒后失败（原因见提示框），未写出差分包。</translation>
    </message>
    <message>
        <source>Nothing to package: the images agree over the new image&apos;s length, so the package file is empty. %1 blocks, %2 s.</source>
        <translation>无需打包：两个固件在新固件长度范围内完全一致，因此差分包文件为空。块大小 %1，用时 %2 秒。</translation>
    </message>
    <message>
        <source>%1 records, package %2 bytes, %3% of the new image carried, %4 blocks, %5 s.</source>
        <translation>%1 条记录，差分包 %2 字节，携带新固件的 %3%，块大小 %4，用时 %5 秒。</translation>
    </message>
    <message>
        <source>Nothing to package: the images agree over the new image&apos;s length, so &quot;%1&quot; was left as it was. %2 blocks, %3 s.</source>
        <translation>无需打包：两个固件在新固件长度范围内完全一致，因此“%1”保持原样。块大小 %2，用时 %3 秒。</translation>
    </message>
    <message>
        <source>the image</source>
        <translation>固件</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>警告</translation>
    </message>
    <message>
        <source>The package is written, but a device that applies it will hold 0xFF at bytes 372 to 383, where the new image holds other bytes: on Cortex-M firmware, part of its vector table or code. The block kind suits only images whose bytes 372 to 383 hold valid header words (or 0xFF).</source>
        <translation>差分包已写入，但应用它的设备在字节 372 到 383 处将是 0xFF，而新固件在这些位置是其他字节：在 Cortex-M 固件中，这是其中断向量表或代码的一部分。块差分包只适用于字节 372 到 383 为有效头部字（或 0xFF）的固件。</translation>
    </message>
</context>
<context>
    <name>MainWindowForm</name>
    <message>
        <source>Brenvik V1.02</source>
        <translation>Brenvik 固件差分工具 V1.02</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>文件</translation>
    </message>
    <message>
        <source>CRC Value</source>
        <translation>CRC 值</translation>
    </message>
    <message>
        <source>Length(bytes)</source>
        <translation>长度（字节）</translation>
    </message>
    <message>
        <source>Input new code</source>
        <translation>导入新固件</translation>
    </message>
    <message>
        <source>Input old code</source>
        <translation>导入旧固件</translation>
    </message>
    <message>
        <source>diff output</source>
        <translation>生成差分包</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>brenvik</name>
    <message>
        <source>Cannot write &quot;%1&quot;: %2.</source>
        <translation>无法写入“%1”：%2。</translation>
    </message>
    <message>
        <source>Cannot read &quot;%1&quot;: %2.</source>
        <translation>无法读取“%1”：%2。</translation>
    </message>
    <message>
        <source>&quot;%1&quot; changed while it was read: it was %2 bytes long when opened, but %3 bytes could be read.</source>
        <translation>“%1”在读取过程中发生了变化：打开时长 %2 字节，但读到了 %3 字节。</translation>
    </message>
    <message>
        <source>Cannot open %1 &quot;%2&quot; for reading: %3.</source>
        <translation>无法打开%1“%2”进行读取：%3。</translation>
    </message>
    <message>
        <source>Cannot move to offset %1 in %2 &quot;%3&quot;: %4.</source>
        <translation>无法定位到%2“%3”的偏移 %1：%4。</translation>
    </message>
    <message>
        <source>Cannot read %1 &quot;%2&quot; at offset %3: %4.</source>
        <translation>无法在偏移 %3 处读取%1“%2”：%4。</translation>
    </message>
    <message>
        <source>%1 &quot;%2&quot; ended early: %3 bytes were needed at offset %4, but only %5 could be read. The file changed or vanished during the run.</source>
        <translation>%1“%2”提前结束：在偏移 %4 处需要 %3 字节，但只读到 %5 字节。该文件在运行期间被修改或删除。</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is %2 bytes long. Images must be shorter than 2 GiB (2147483648 bytes): a package stores lengths and offsets as 32-bit numbers.</source>
        <translation>“%1”长 %2 字节。固件必须小于 2 GiB（2147483648 字节）：差分包以 32 位数存储长度和偏移。</translation>
    </message>
    <message>
        <source>the old image</source>
        <translation>旧固件</translation>
    </message>
    <message>
        <source>the new image</source>
        <translation>新固件</translation>
    </message>
    <message>
        <source>Choose the %1 image first.</source>
        <translation>请先选择%1固件。</translation>
    </message>
    <message>
        <source>new</source>
        <translation>新</translation>
    </message>
    <message>
        <source>old</source>
        <translation>旧</translation>
    </message>
    <message>
        <source>The new image &quot;%1&quot; is gone since it was chosen. Choose the new image again.</source>
        <translation>新固件“%1”在选择之后已不存在。请重新选择新固件。</translation>
    </message>
    <message>
        <source>The new image &quot;%1&quot; has changed since it was chosen (it was %2 bytes long then, and is %3 bytes long now, written or replaced). Choose the new image again.</source>
        <translation>新固件“%1”在选择之后已被改写或替换（当时长 %2 字节，现在长 %3 字节）。请重新选择新固件。</translation>
    </message>
    <message>
        <source>&quot;%1&quot; was changed, replaced or removed during the run, so no package was written. Start the run again.</source>
        <translation>“%1”在运行期间被修改、替换或删除，因此未写出差分包。请重新运行。</translation>
    </message>
    <message>
        <source>The new image &quot;%1&quot; has changed since it was chosen (its CRC was %2 then, and is %3 now). Choose the new image again.</source>
        <translation>新固件“%1”在选择之后已发生变化（当时 CRC 为 %2，现在为 %3）。请重新选择新固件。</translation>
    </message>
    <message>
        <source>The records laid over the old image &quot;%1&quot; give an image whose CRC is %2, but the package&apos;s header gives file_crc %3: the old image is not the one the package was made from.</source>
        <translation>将记录覆盖到旧固件“%1”上得到的固件 CRC 为 %2，但差分包的包头给出的 file_crc 为 %3：该旧固件不是生成此差分包时所用的旧固件。</translation>
    </message>
    <message>
        <source>The package&apos;s header gives ui_crc %1, but the header words of &quot;%2&quot; give %3.</source>
        <translation>差分包的包头给出的 ui_crc 为 %1，但“%2”的头部字给出的是 %3。</translation>
    </message>
    <message>
        <source>Invalid package &quot;%1&quot;: %2</source>
        <translation>无效的差分包“%1”：%2</translation>
    </message>
    <message>
        <source>Cannot read package &quot;%1&quot;: %2.</source>
        <translation>无法读取差分包“%1”：%2。</translation>
    </message>
    <message>
        <source>%1 at offset %2 needs %3 bytes, but the file ends after %4.</source>
        <translation>位于偏移 %2 的%1需要 %3 字节，但文件在 %4 字节后结束。</translation>
    </message>
    <message>
        <source>The package header</source>
        <translation>差分包包头</translation>
    </message>
    <message>
        <source>bytes 0 to 3 should be &quot;BRNV&quot;, but are %1.</source>
        <translation>第 0 至 3 字节应为“BRNV”，实际为 %1。</translation>
    </message>
    <message>
        <source>the header CRC at offset 28 is %1, but bytes 0 to 27 give %2.</source>
        <translation>偏移 28 处的包头 CRC 为 %1，但第 0 至 27 字节算得 %2。</translation>
    </message>
    <message>
        <source>it is %1 bytes long, but its header announces %2 (32 header bytes and a record area of %3).</source>
        <translation>文件长 %1 字节，但其包头声明为 %2（32 字节包头加 %3 字节记录区）。</translation>
    </message>
    <message>
        <source>its header announces no record.</source>
        <translation>其包头声明没有任何记录。</translation>
    </message>
    <message>
        <source>The package describes a new image of %1 bytes, but &quot;%2&quot; is %3 bytes long.</source>
        <translation>差分包描述的新固件长 %1 字节，但“%2”长 %3 字节。</translation>
    </message>
    <message>
        <source>The package&apos;s header gives the new image&apos;s CRC as %1, but &quot;%2&quot; gives %3.</source>
        <translation>差分包的包头给出的新固件 CRC 为 %1，但“%2”算得 %3。</translation>
    </message>
    <message>
        <source>No record carries image offset %1, where the old image has %2 and the new image %3.</source>
        <translation>没有记录携带固件偏移 %1，而该处旧固件为 %2，新固件为 %3。</translation>
    </message>
    <message>
        <source>No record carries the new image&apos;s bytes %1 to %2, and the old image &quot;%3&quot; ends at %4.</source>
        <translation>没有记录携带新固件的第 %1 至 %2 字节，而旧固件“%3”在 %4 处结束。</translation>
    </message>
    <message>
        <source>the file</source>
        <translation>文件</translation>
    </message>
    <message>
        <source>a directory</source>
        <translation>一个目录</translation>
    </message>
    <message>
        <source>a FIFO (named pipe)</source>
        <translation>一个 FIFO（命名管道）</translation>
    </message>
    <message>
        <source>a character device</source>
        <translation>一个字符设备</translation>
    </message>
    <message>
        <source>a block device</source>
        <translation>一个块设备</translation>
    </message>
    <message>
        <source>a socket</source>
        <translation>一个套接字</translation>
    </message>
    <message>
        <source>a symbolic link</source>
        <translation>一个符号链接</translation>
    </message>
    <message>
        <source>not a regular file</source>
        <translation>不是普通文件</translation>
    </message>
    <message>
        <source>Cannot read &quot;%1&quot; as %2: it is %3. Name a regular file.</source>
        <translation>无法将“%1”作为%2读取：它是%3。请指定一个普通文件。</translation>
    </message>
    <message>
        <source>The name &quot;%1&quot; holds bytes that are not valid in this system&apos;s text encoding (shown as &quot;%2&quot;), so it would name another file. Rename the file to a name in the system&apos;s encoding.</source>
        <translation>名称“%1”含有在本系统文本编码中无效的字节（显示为“%2”），因此会指向另一个文件。请将文件改名为使用系统编码的名称。</translation>
    </message>
    <message>
        <source>No file was named as %1.</source>
        <translation>未指定%1。</translation>
    </message>
    <message>
        <source>Cannot write &quot;%1&quot; as %2: it is a symbolic link (to &quot;%3&quot;). Brenvik never writes through a link nor replaces one: name the file itself.</source>
        <translation>无法将“%1”作为%2写入：它是一个符号链接（指向“%3”）。Brenvik 从不通过链接写入，也不替换链接：请指定文件本身。</translation>
    </message>
    <message>
        <source>Cannot write &quot;%1&quot; as %2: it is %3. Name a regular file or a new name: the output is written to a file of its own and then moved into place.</source>
        <translation>无法将“%1”作为%2写入：它是%3。请指定一个普通文件或新的名称：输出会先写入单独的文件，然后再移到该位置。</translation>
    </message>
    <message>
        <source>Cannot write &quot;%1&quot; as %2: it names the same file as %3 (&quot;%4&quot;). Choose another name for %2.</source>
        <translation>无法将“%1”作为%2写入：它与%3（“%4”）是同一个文件。请为%2另选一个名称。</translation>
    </message>
    <message>
        <source>Cannot write &quot;%1&quot; as %2: %3. The earlier file at that path, if any, is unchanged.</source>
        <translation>无法将“%1”作为%2写入：%3。该路径上原有的文件（如有）保持不变。</translation>
    </message>
    <message>
        <source>the file is read-only</source>
        <translation>该文件是只读的</translation>
    </message>
    <message>
        <source>no file can be created beside it (%1)</source>
        <translation>无法在其旁边创建文件（%1）</translation>
    </message>
    <message>
        <source>it could not be synced to storage (%1)</source>
        <translation>无法将其同步到存储（%1）</translation>
    </message>
    <message>
        <source>the finished file cannot be moved into place (%1)</source>
        <translation>无法将写好的文件移到该位置（%1）</translation>
    </message>
    <message>
        <source>&quot;%1&quot; has been written whole, but its folder could not be synced (%2): after a power cut the earlier file may be back.</source>
        <translation>“%1”已完整写入，但无法同步其所在文件夹（%2）：断电后可能恢复为原来的文件。</translation>
    </message>
    <message>
        <source>%1 Already replaced, and new: %2. Not replaced, as they were before: %3. They no longer belong together.</source>
        <translation>%1 已替换为新文件：%2。未替换、保持原样：%3。它们已不再相互匹配。</translation>
    </message>
    <message>
        <source>Reading &quot;%1&quot; was stopped.</source>
        <translation>已停止读取“%1”。</translation>
    </message>
    <message>
        <source>the manifest</source>
        <translation>清单</translation>
    </message>
    <message>
        <source>the package</source>
        <translation>差分包</translation>
    </message>
    <message>
        <source>The run was stopped; no file was written.</source>
        <translation>运行已停止，未写出任何文件。</translation>
    </message>
    <message>
        <source>The image read back from storage is not what was written (%1 bytes with CRC %2, where %3 bytes with CRC %4 were written), so it did not replace &quot;%5&quot;.</source>
        <translation>从存储读回的固件与写入的内容不一致（读回 %1 字节、CRC %2，而写入的是 %3 字节、CRC %4），因此未替换“%5”。</translation>
    </message>
    <message>
        <source>The package read back from storage is not what was written, so it did not replace &quot;%1&quot;: %2</source>
        <translation>从存储读回的差分包与写入的内容不一致，因此未替换“%1”：%2</translation>
    </message>
    <message>
        <source>offset %1, length %2, CRC %3</source>
        <translation>偏移 %1，长度 %2，CRC %3</translation>
    </message>
    <message>
        <source>its header differs from the header written.</source>
        <translation>其包头与写入的包头不同。</translation>
    </message>
    <message>
        <source>it holds more records than the %1 written.</source>
        <translation>其中的记录多于写入的 %1 条。</translation>
    </message>
    <message>
        <source>record %1 reads %2, but %3 was written.</source>
        <translation>记录 %1 读回为 %2，但写入的是 %3。</translation>
    </message>
    <message>
        <source>equals %1 except bytes 372 to 383, which the package does not carry and which stay 0xFF on the device</source>
        <translation>与 %1 相同，但第 372 至 383 字节除外：差分包不携带这些字节，它们在设备上保持为 0xFF</translation>
    </message>
    <message>
        <source>The package carries %1 at image offset %2, where &quot;%3&quot; holds %4.</source>
        <translation>差分包在固件偏移 %2 处携带 %1，而“%3”在该处为 %4。</translation>
    </message>
    <message>
        <source>record area CRC mismatch: package damaged (the header gives %1 at offset 8, the record area gives %2).</source>
        <translation>记录区 CRC 不符：差分包已损坏（包头偏移 8 处给出 %1，记录区算得 %2）。</translation>
    </message>
    <message>
        <source>The record area</source>
        <translation>记录区</translation>
    </message>
    <message>
        <source>its header announces a new image of %1 bytes, but a new image is 1 to 2147483647 bytes long.</source>
        <translation>其包头声明新固件长 %1 字节，但新固件的长度应为 1 至 2147483647 字节。</translation>
    </message>
    <message>
        <source>its header gives ui_crc %1 apart from file_crc %2, which only an image with valid header words has, but its new image is %3 bytes long and so has none (they need 384 bytes).</source>
        <translation>其包头给出的 ui_crc %1 与 file_crc %2 不同，只有带有效头部字的固件才会如此，但其新固件长 %3 字节，没有头部字（头部字需要 384 字节）。</translation>
    </message>
    <message>
        <source>is %1 bytes long, but only the last record may be shorter than a block, and blocks are %2 bytes long.</source>
        <translation>长 %1 字节，但只有最后一条记录可以短于一块，而块长为 %2 字节。</translation>
    </message>
    <message>
        <source>holds %1 bytes at image offset %2, which is neither a whole block nor the new image&apos;s tail at a block boundary.</source>
        <translation>在固件偏移 %2 处含 %1 字节，既不是整块，也不是从块边界开始的新固件尾部。</translation>
    </message>
    <message>
        <source>starts at image offset %1, which is not a multiple of the block size %2.</source>
        <translation>起始于固件偏移 %1，不是块大小 %2 的整数倍。</translation>
    </message>
    <message>
        <source>is %1 bytes long, longer than the block size %2.</source>
        <translation>长 %1 字节，超过了块大小 %2。</translation>
    </message>
    <message>
        <source>is %1 bytes long, but the block size is %2: only the last record may be shorter.</source>
        <translation>长 %1 字节，但块大小为 %2：只有最后一条记录可以更短。</translation>
    </message>
    <message>
        <source>is the last record and %1 bytes long, shorter than the block size %2, but it ends at image offset %3, not at the new image&apos;s end %4: only the new image&apos;s tail may be shorter.</source>
        <translation>是最后一条记录，长 %1 字节，短于块大小 %2，但它结束于固件偏移 %3，而不是新固件的末尾 %4：只有新固件的尾部可以更短。</translation>
    </message>
    <message>
        <source>record %1 at offset %2</source>
        <translation>第 %1 条记录（偏移 %2）</translation>
    </message>
    <message>
        <source>is missing: the header announces %1 records, but the record area ends after %2.</source>
        <translation>缺失：包头声明有 %1 条记录，但记录区在 %2 条之后就结束了。</translation>
    </message>
    <message>
        <source>needs a 16-byte header, but the record area ends after %1 bytes.</source>
        <translation>需要 16 字节的记录头，但记录区在 %1 字节后结束。</translation>
    </message>
    <message>
        <source>has length %1, but %2 bytes of the record area are left.</source>
        <translation>长度为 %1，但记录区只剩 %2 字节。</translation>
    </message>
    <message>
        <source>has image offset %1, but offsets must increase strictly (the previous record ends at %2).</source>
        <translation>的固件偏移为 %1，但偏移必须严格递增（上一条记录结束于 %2）。</translation>
    </message>
    <message>
        <source>covers image bytes %1 to %2, past the new image&apos;s length %3.</source>
        <translation>覆盖固件第 %1 至 %2 字节，超出了新固件的长度 %3。</translation>
    </message>
    <message>
        <source>(image offset %1) has CRC %2 and complement %3, but its data gives %4 and %5.</source>
        <translation>（固件偏移 %1）的 CRC 为 %2、反码为 %3，但其数据算得 %4 和 %5。</translation>
    </message>
    <message>
        <source>%1 trailing bytes follow the last of the %2 records its header announces, at offset %3.</source>
        <translation>在包头声明的 %2 条记录中的最后一条之后，偏移 %3 处还有 %1 个多余字节。</translation>
    </message>
    <message>
        <source>it was %1 bytes long when it was opened and is %2 bytes long now: it changed while it was read.</source>
        <translation>打开时它长 %1 字节，现在长 %2 字节：读取期间它被改动了。</translation>
    </message>
    <message>
        <source>Cannot write &quot;%1&quot; as %2: a file is there already, and %2 is only ever written as a new file. Move that file away or name a new file.</source>
        <translation>无法将“%1”作为%2写入：该处已有文件，而%2只会作为新文件写入。请移走该文件或另取一个新文件名。</translation>
    </message>
    <message>
        <source>The file written as %1 read back from storage is not what was written, so it did not replace &quot;%2&quot;.</source>
        <translation>从存储读回的%1文件与写入的内容不一致，因此未替换“%2”。</translation>
    </message>
    <message>
        <source>the signature</source>
        <translation>签名</translation>
    </message>
    <message>
        <source>the secret key</source>
        <translation>私钥</translation>
    </message>
</context>
</TS>
