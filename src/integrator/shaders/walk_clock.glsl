// Shader clock of the walk profile: latency ticks and intervals per category at word 24 + 4 x category
// (0 light set-up, 1 world walk, 2 visibility walk, 3 two back-to-back clock reads).
#define WP_CLOCK
bool wpc_sampled(){return (wp_pixel_hash()&4095u)==0u;}
uvec2 wpc_delta(uvec2 end,uvec2 start){return uvec2(end.x-start.x,end.y-start.y-(end.x<start.x?1u:0u));}
void wpc_add64(uint word,uvec2 v){
    uint old=atomicAdd(wp_words[word],v.x);
    uint high=v.y+(old>0xffffffffu-v.x?1u:0u);
    if(high!=0u)atomicAdd(wp_words[word+1u],high);
}
void wpc_record(uint category,uvec2 start,uvec2 end){
    wpc_add64(24u+4u*category,wpc_delta(end,start));
    wp_add64(26u+4u*category,1u);
}
