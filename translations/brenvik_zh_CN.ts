<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>Save bin files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>file(*.diff)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>file(*.bin)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Read fail,please check the path!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select New Code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select Old Code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Message</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose the new image first (&quot;Input new code&quot;).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose the old image first (&quot;Input old code&quot;).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The new image &quot;%1&quot; could not be read when it was chosen, so its CRC and length are not known. Choose the new image again.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MainWindowForm</name>
    <message>
        <source>Brenvik V1.02</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>CRC Value</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Length(bytes)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Input new code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Input old code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>diff output</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>brenvik</name>
    <message>
        <source>Cannot write &quot;%1&quot;: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot open &quot;%1&quot; for reading: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot read &quot;%1&quot;: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&quot;%1&quot; changed while it was read: it was %2 bytes long when opened, but %3 bytes could be read.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot open %1 &quot;%2&quot; for reading: %3.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot move to offset %1 in %2 &quot;%3&quot;: %4.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot read %1 &quot;%2&quot; at offset %3: %4.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 &quot;%2&quot; ended early: %3 bytes were needed at offset %4, but only %5 could be read. The file changed or vanished during the run.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&quot;%1&quot; is %2 bytes long. Images must be shorter than 2 GiB (2147483648 bytes): a package stores lengths and offsets as 32-bit numbers.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the old image</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the new image</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&quot;%1&quot; is one of the images (&quot;%2&quot;). Choose another name for the package: the images are never written.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose the %1 image first.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>new</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>old</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot create the temporary records file &quot;%1&quot;: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The new image &quot;%1&quot; is gone since it was chosen. Choose the new image again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The new image &quot;%1&quot; has changed since it was chosen (it was %2 bytes long then, and is %3 bytes long now, written or replaced). Choose the new image again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&quot;%1&quot; was changed, replaced or removed during the run, so no package was written. Start the run again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The new image &quot;%1&quot; has changed since it was chosen (its CRC was %2 then, and is %3 now). Choose the new image again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The run was stopped; no package was written.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot write the record of the block at %1 to the temporary file &quot;%2&quot;: %3.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot write the temporary file &quot;%1&quot;: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The temporary file &quot;%1&quot; holds %2 bytes, but %3 bytes of records were written to it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot write the package &quot;%1&quot;: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The package read back from &quot;%1&quot; is wrong, so it was removed. %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot remove the temporary file &quot;%1&quot;: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot write the manifest &quot;%1&quot;: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The package&apos;s header gives ui_crc %1 apart from file_crc %2, which only an image with valid header words has, but its new image is %3 bytes long and so has none.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The records laid over the old image &quot;%1&quot; give an image whose CRC is %2, but the package&apos;s header gives file_crc %3: the old image is not the one the package was made from.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The package&apos;s header gives ui_crc %1, but the header words of &quot;%2&quot; give %3.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The output &quot;%1&quot; is one of the inputs (&quot;%2&quot;). Choose another name for the output: the inputs are never written.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid package &quot;%1&quot;: %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot read package &quot;%1&quot;: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 at offset %2 needs %3 bytes, but the file ends after %4.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot open package &quot;%1&quot; for reading: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The package header</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>bytes 0 to 3 should be &quot;BRNV&quot;, but are %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the header CRC at offset 28 is %1, but bytes 0 to 27 give %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>it is %1 bytes long, but its header announces %2 (32 header bytes and a record area of %3).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>its header announces no record.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>its header announces a new image of %1 bytes, more than 2 GiB - 1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 at offset %2 is a whole block of %3 bytes, but blocks are 131072, 65536 or 4096 bytes long.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 at offset %2 holds %3 bytes at image offset %4, which is neither a whole block nor the new image&apos;s tail at a block boundary.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 at offset %2 starts at image offset %3, which is not a multiple of the block size %4.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 at offset %2 is %3 bytes long, but the block size is %4: only the last record may be shorter, as the new image&apos;s tail.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>record %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 at offset %2 needs a 16-byte header, but the record area ends after %3 bytes.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 at offset %2 has length %3, but %4 bytes of the record area are left.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 at offset %2 has image offset %3, but offsets must increase strictly (the previous record ends at %4).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 at offset %2 covers image bytes %3 to %4, past the new image&apos;s length %5.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 at offset %2 (image offset %3) has CRC %4 and complement %5, but its data gives %6 and %7.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>its header announces %1 records, but the record area holds %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the record area CRC at offset 8 is %1, but the record area gives %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The package describes a new image of %1 bytes, but &quot;%2&quot; is %3 bytes long.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The record at image offset %1 carries %2 at image offset %3, where %4 is expected.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The package&apos;s header gives the new image&apos;s CRC as %1, but &quot;%2&quot; gives %3.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No record carries image offset %1, where the old image has %2 and the new image %3.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No record carries the new image&apos;s bytes %1 to %2, and the old image &quot;%3&quot; ends at %4.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
