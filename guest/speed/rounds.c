/* Gives program_main 40,000 chained rounds; another count prints another checksum. */
unsigned int speed_rounds = 40000;
