/* One loadable segment, readable, writable and executable: the start file
   keeps its variables beside its code so it can reach them with
   pc-relative stores while every register holds guest values. */
ENTRY(_start)
PHDRS { image PT_LOAD FLAGS(7); }
SECTIONS {
  . = 0x00010000;
  .text : { *(.text) } :image
}
