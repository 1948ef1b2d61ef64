/* Gives program_main two rounds, so one run sorts 1,024 words. */
unsigned int speed_rounds = 2;
