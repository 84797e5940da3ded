// GPU batch gating: a draw only acts when the batch cursor is at the expected sample, and a sample
// starts fresh unless the batch control says it was initialised.
layout(std430,binding=2) readonly buffer RayBatchControl{uint rs_batch_words[];};
uniform int rs_expected_sample;
uniform int rs_batch_mode;
bool rs_batch_enabled(){return rs_batch_mode==0||rs_batch_words[0]==uint(rs_expected_sample);}
bool rs_batch_resume(){return pg_resume!=0||(rs_batch_mode!=0&&rs_batch_words[2]!=0u);}
